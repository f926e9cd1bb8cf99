// The program's version texts, fixed when the program is built. The banners
// print both; the page's appInfo answer carries appVersion.
#pragma once

#include <string_view>

namespace zivra {

inline constexpr std::string_view appVersion = "0.2.6";
inline constexpr std::string_view buildStamp = "20261213-1517";

}  // namespace zivra
