// The fatal error routine shared by every layer.
//
// error() writes its message to the standard error stream exactly as given.
// With exit_flag set the process then ends with exit status 1 (a failure is
// never reported as success to a calling script); otherwise it returns.
#pragma once

namespace quillon {

void error(const char* message, bool exit_flag);

}  // namespace quillon
