/*
 * Writes JSON text compactly, with invalid UTF-8 replaced instead of thrown on.
 */
#include "json_text.h"

namespace zivra {

std::string dumpJSON(const nlohmann::json& value) {
  // False leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zivra
