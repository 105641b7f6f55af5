#pragma once
// The fixed text of memory.html.
#include <string_view>

namespace vekc::memory_html_page {

// Markup and style, up to the point where the page's data begins.
extern const std::string_view PAGE_HEAD;
// The script that unpacks a tile's data and draws it; runs after the data.
extern const std::string_view PAGE_SCRIPT;

}  // namespace vekc::memory_html_page
