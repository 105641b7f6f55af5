#pragma once
// Fuzz input read as little-endian numbers from the front; an exhausted input reads as zeros, so
// every input, however short, decodes to something.
#include <cstddef>
#include <cstdint>
#include <span>

class FuzzBytes {
  public:
    explicit FuzzBytes(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return data_.empty(); }
    std::uint64_t take(std::size_t n) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n && !data_.empty(); ++i) {
            value |= std::uint64_t{data_.front()} << (8 * i);
            data_ = data_.subspan(1);
        }
        return value;
    }
    std::span<const std::uint8_t> rest() const { return data_; }

  private:
    std::span<const std::uint8_t> data_;
};
