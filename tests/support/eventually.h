// Waiting in a test for a condition that another thread brings about.
//
// eventually() polls `done` every few milliseconds and answers true as soon
// as it holds. The one-minute limit is not a timing assertion: it only keeps
// a broken build from hanging the test run, and answers false when reached.
// Safe to call from any thread; `done` runs on the calling thread.
#pragma once

#include <functional>

namespace zivra::testing {

bool eventually(const std::function<bool()>& done);

}  // namespace zivra::testing
