#pragma once
// Whole-file input and output of the driver. Paths come from the user and are used as paths
// only: never handed to a shell, never built into commands.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vekc {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to a temporary file beside `path` and renames it over `path`, so that readers
// see the old file or the complete new one, never a part.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

}  // namespace vekc
