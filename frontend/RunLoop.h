#pragma once

namespace quorvane {

// The whole console program: arguments, streams, pre-roll, processing, drain.
// Returns the process exit code (0 done, 1 usage or input failure, 2 output failure).
int RunCommandLine(int argc, char** argv);

} // namespace quorvane
