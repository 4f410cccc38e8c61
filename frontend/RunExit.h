#pragma once

// The run's exit codes and its one way of ending on a failure, shared by the command line and
// the stream run.

#include "frontend/RunReport.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace quorvane {

constexpr int kExitDone = 0;
constexpr int kExitInput = 1;
constexpr int kExitOutput = 2;

inline bool IsStream(const char* name) {
    return std::strcmp(name, "-") == 0;
}

// Keeps the message of a failure already reported on the console for the run report;
// returns the exit code.
inline int KeepForReport(RunReport* report, int code, const std::string& message) {
    if (report && report->error.empty()) {
        report->error = message;
    }
    return code;
}

// Prints the line that ends the run and keeps it for the run report; returns the exit code.
[[gnu::format(printf, 4, 5)]] int Fail(std::FILE* console, RunReport* report, int code,
                                       const char* format, ...);

} // namespace quorvane
