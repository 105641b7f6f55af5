#pragma once

#include <compare>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vek {

// An immutable string interned for the life of the process: equal texts are one object, and a
// copy is one pointer with no reference count to touch. For texts repeated across millions of
// records (names, categories, symbols), whose distinct values are few enough to keep.
class SharedString {
  public:
    SharedString() = default;
    // NOLINTBEGIN(google-explicit-constructor): stands in for std::string in aggregates.
    SharedString(std::string_view text) : text_(text.empty() ? nullptr : &intern(text)) {}
    SharedString(const std::string& text) : SharedString(std::string_view(text)) {}
    SharedString(const char* text) : SharedString(std::string_view(text)) {}

    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }
    // NOLINTEND(google-explicit-constructor)

    const std::string& str() const { return text_ ? *text_ : empty_text(); }
    const char* c_str() const { return str().c_str(); }
    std::size_t size() const { return str().size(); }
    bool empty() const { return str().empty(); }
    std::size_t find(std::string_view part, std::size_t from = 0) const {
        return str().find(part, from);
    }
    bool starts_with(std::string_view prefix) const { return str().starts_with(prefix); }

    // Interned: equal texts share their address.
    friend bool operator==(const SharedString& a, const SharedString& b) {
        return a.text_ == b.text_;
    }
    friend bool operator==(const SharedString& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const SharedString& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedString& a, const char* b) { return a.str() == b; }
    friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) {
        return a.text_ == b.text_ ? std::strong_ordering::equal : a.str() <=> b.str();
    }
    friend std::ostream& operator<<(std::ostream& out, const SharedString& s) {
        return out << s.str();
    }

  private:
    static const std::string& empty_text() {
        static const std::string empty;
        return empty;
    }
    // The one kept copy of `text` (not empty).
    static const std::string& intern(std::string_view text);
    const std::string* text_ = nullptr;
};

}  // namespace vek

template <>
struct fmt::formatter<vek::SharedString> : fmt::formatter<std::string_view> {
    auto format(const vek::SharedString& s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(s.str(), ctx);
    }
};
