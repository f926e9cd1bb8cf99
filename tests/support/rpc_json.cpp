/*
 * Parses a dispatcher envelope, records a non-fatal expectation on its "ok" flag, and returns its
 * member or an empty default.
 */
#include "rpc_json.h"

#include <gtest/gtest.h>

namespace zivra::testing {

using nlohmann::json;

json dataOf(const std::string& envelope) {
  json j = json::parse(envelope);
  EXPECT_EQ(j["ok"], true) << envelope;
  return j.value("data", json());
}

std::string errorOf(const std::string& envelope) {
  json j = json::parse(envelope);
  EXPECT_EQ(j["ok"], false) << envelope;
  return j.value("error", "");
}

}  // namespace zivra::testing
