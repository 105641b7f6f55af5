/*
 * Reads whole files into a string and writes files through a temporary that is renamed over the
 * target. Both functions return errors as text that starts with the path. failure() adds the errno
 * description, so it is called straight after the failing stream or file operation.
 */
#include "files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace vekc {
namespace {

// Uses errno as it stands at the call, so no other system call may run between the failure and
// this call.
std::string failure(const std::filesystem::path& path, std::string_view what) {
    return fmt::format("{}: {}: {}", path.string(), what, std::strerror(errno));
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(failure(path, "cannot open"));
    }
    std::error_code error;
    // An ifstream can open a directory without failing; this refuses it by path instead of letting
    // the read below fail. A failed is_directory query only sets error, and reading goes on.
    if (std::filesystem::is_directory(path, error)) {
        return std::unexpected(fmt::format("{}: is a directory", path.string()));
    }
    // One sized read: a multi-gigabyte graph streams through an iterator many times slower.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // A negative tellg, from a stream that cannot seek, gives an empty string; the size < 0 test
    // below turns that into an error.
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount must equal the requested size. A file that shrank between the seek and the read
    // therefore fails instead of returning a short result.
    if (in.bad() || size < 0 || in.gcount() != static_cast<std::streamsize>(text.size())) {
        return std::unexpected(failure(path, "cannot read"));
    }
    return text;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes) {
    std::filesystem::path temporary = path;
    // The pid suffix keeps two processes writing the same path from sharing one temporary. The
    // temporary sits beside the target, so the rename stays within one directory.
    temporary += fmt::format(".tmp-{}", ::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            return std::unexpected(failure(path, "cannot create"));
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // close() flushes, so write errors that only show up at the flush are caught by the check
        // below.
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return std::unexpected(failure(path, "cannot write"));
        }
    }
    std::error_code error;
    // If the rename fails, the temporary is removed so that no stray file remains next to the
    // target.
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(fmt::format("{}: cannot write: {}", path.string(), error.message()));
    }
    return {};
}

}  // namespace vekc
