// The command line of zivra-devserver, parsed into one plain record.
//
// parseOptions reads argv and returns the record or an error text for a
// switch it does not know or a value it cannot use. It has no side effects;
// files named by the switches are opened later, by whoever needs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace zivra::devserver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string dbPath;  // empty: an in-memory database
  std::string tlsCert;
  std::string tlsKey;
  bool inviteRequired = false;
  std::vector<std::string> invites;  // codes that may each be used once
  int rateLimit = 10000;             // requests per second per address; 0 turns it off
  int loginAttempts = 10;            // failed sign-ins per login per minute
  int pbkdf2Iterations = 120000;
};

Result<Options> parseOptions(int argc, char** argv);

// One line per switch, for --help and for usage errors.
std::string usage();

}  // namespace zivra::devserver
