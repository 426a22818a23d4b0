#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sondaline::test {

// Reads a fuzzer's input front to back; past the end every number reads as 0 and
// every byte run as empty, so a target never has to check what is left.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Big-endian.
  uint16_t u16() {
    const uint16_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
  }
  uint32_t u32() {
    const uint32_t high = u16();
    return high << 16 | u16();
  }
  // Up to `wanted` bytes, fewer at the end of the input.
  std::span<const uint8_t> bytes(size_t wanted) {
    const size_t count = wanted < size_ - at_ ? wanted : size_ - at_;
    const std::span<const uint8_t> out(data_ + at_, count);
    at_ += count;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace sondaline::test
