// Byte strings as the whole program passes them around: keys, sealed values,
// attachment contents. A plain owning vector; views are taken with std::span
// where a callee only reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zivra {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace zivra
