// The scratch folder of one fuzzing process: where targets keep the vault
// files they save on every input. It sits on /dev/shm when that exists, so a
// save costs a memory copy rather than a disk flush, and it is removed with
// everything in it when the process exits normally (a crash leaves it for
// whoever looks at the crash).
//
// Made on first use; safe to call from any thread after that.
#pragma once

#include <string>

namespace zivra::fuzz {

const std::string& scratchDir();

// A server address that refuses connections at once: nothing listens on
// port 1 of the loopback address, so the client gives up without waiting.
inline constexpr const char* kRefusingServer = "http://127.0.0.1:1";

}  // namespace zivra::fuzz
