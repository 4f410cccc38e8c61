#pragma once

#include <cstdio>

// Warnings about the surroundings a run starts in, printed once at start-up: a setting of the
// environment that is not taken must not pass unnoticed.

namespace quorvane {

struct StartupEnvironment;

// A SOURCE_DATE_EPOCH that is set but is no count of Unix seconds: the RDS clock follows the
// wall clock instead, and the run is not reproducible.
void WarnAboutEnvironment(const StartupEnvironment& environment, std::FILE* console);

} // namespace quorvane
