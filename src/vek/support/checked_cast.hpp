#pragma once

#include <expected>
#include <string_view>
#include <utility>

namespace vek {

inline constexpr std::string_view INTEGER_CONVERSION_MESSAGE =
    "out of range integral type conversion attempted";

// The single source of the integer-conversion error: callers wrap it in their own error type.
struct IntegerConversionError {
    std::string_view message() const { return INTEGER_CONVERSION_MESSAGE; }
    friend bool operator==(const IntegerConversionError&, const IntegerConversionError&) = default;
};

template <class To, class From>
constexpr std::expected<To, IntegerConversionError> checked_cast(From value) {
    if (!std::in_range<To>(value)) {
        return std::unexpected(IntegerConversionError{});
    }
    return static_cast<To>(value);
}

}  // namespace vek
