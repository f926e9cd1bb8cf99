// The offline self-test behind the selftest switch: key agreement, ratchet,
// vault and envelope format, one output line per passed group of checks.
//
// Runs on the calling thread and touches no server and no existing vault.
#pragma once

namespace zivra {

// Writes its lines to standard output and returns the process exit code:
// 0 when every check passed, 1 after the first "FAIL" line.
int runSelfTest();

}  // namespace zivra
