#pragma once

#include <compare>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vek {

// An immutable string whose copies share one buffer: for texts repeated across millions of
// records (names, categories), where each record would otherwise own a heap copy.
class SharedString {
  public:
    SharedString() = default;
    // NOLINTBEGIN(google-explicit-constructor): stands in for std::string in aggregates.
    SharedString(std::string text)
        : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
    SharedString(std::string_view text) : SharedString(std::string(text)) {}
    SharedString(const char* text) : SharedString(std::string(text)) {}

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

    friend bool operator==(const SharedString& a, const SharedString& b) {
        return a.text_ == b.text_ || a.str() == b.str();
    }
    friend bool operator==(const SharedString& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const SharedString& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedString& a, const char* b) { return a.str() == b; }
    friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) {
        return a.str() <=> b.str();
    }
    friend std::ostream& operator<<(std::ostream& out, const SharedString& s) {
        return out << s.str();
    }

  private:
    static const std::string& empty_text() {
        static const std::string empty;
        return empty;
    }
    std::shared_ptr<const std::string> text_;
};

}  // namespace vek

template <>
struct fmt::formatter<vek::SharedString> : fmt::formatter<std::string_view> {
    auto format(const vek::SharedString& s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(s.str(), ctx);
    }
};
