// A base for test fixtures whose tests all talk to one dev server: it starts
// before the suite's first test and stops after its last, so each test pays
// for accounts, not for a server start. The server hashes passwords with a
// low iteration count, since these tests register and sign in often.
//
// Tests must keep their accounts apart by login (one server serves them all).
// The server pointer is set only while the suite runs; not for concurrent
// suites (gtest runs suites one after another).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devserver_process.h"

namespace zivra::testing {

class SharedDevServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  static std::string url() { return server->url(); }

  static inline DevServerProcess* server = nullptr;
};

}  // namespace zivra::testing
