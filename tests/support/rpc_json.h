// Reading the result envelopes the dispatcher answers with, in tests:
// {"ok":true,"data":...} on success and {"ok":false,"error":"..."} on failure.
//
// Each function records a test failure (without stopping the test) when the
// envelope is not of the kind it reads, and then answers an empty value.
// Stateless and safe to call from any thread gtest allows assertions on.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zivra::testing {

// The data of a success envelope.
nlohmann::json dataOf(const std::string& envelope);

// The error text of a failure envelope.
std::string errorOf(const std::string& envelope);

}  // namespace zivra::testing
