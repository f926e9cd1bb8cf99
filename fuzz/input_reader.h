// Takes a fuzz input apart: the structured targets read their choices from
// the front of the input one piece at a time, and whatever is left over
// becomes text or bytes. Reading past the end gives zeros and empty pieces,
// never a fault, so every input means something.
//
// A value type over borrowed bytes; the input must outlive it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "core/bytes.h"

namespace zivra::fuzz {

class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }

  // A piece whose length is the next byte, cut short by the end of input.
  Bytes piece() {
    const std::size_t n = std::min<std::size_t>(byte(), size_ - std::min(pos_, size_));
    Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  std::string text() {
    Bytes b = piece();
    return std::string(b.begin(), b.end());
  }

  // A 64-bit number: a one-byte piece picks one of the values where counters
  // turn (0, 1, limits, the ratchet's skip bound), a longer one is read
  // little-endian.
  std::int64_t number() {
    static constexpr std::int64_t kEdges[] = {0, 1, -1, 2, 999, 1000, 1001, 2000, 2001,
                                              std::numeric_limits<std::int32_t>::max(),
                                              std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()};
    const Bytes b = piece();
    if (b.size() == 1) return kEdges[b[0] % std::size(kEdges)];
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size() && i < 8; ++i) v |= std::uint64_t{b[i]} << (8 * i);
    return static_cast<std::int64_t>(v);
  }

  Bytes rest() {
    Bytes out(data_ + std::min(pos_, size_), data_ + size_);
    pos_ = size_;
    return out;
  }
  std::string restText() {
    Bytes b = rest();
    return std::string(b.begin(), b.end());
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace zivra::fuzz
