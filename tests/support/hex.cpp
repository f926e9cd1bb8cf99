/*
 * Parses each pair of characters base 16 into one byte, for test vectors.
 */
#include "hex.h"

#include <cstdint>
#include <string>

namespace zivra::testing {

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace zivra::testing
