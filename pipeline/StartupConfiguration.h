#pragma once

#include "pipeline/Processor.h"
#include "settings/StartupEnvironment.h"

#include <string>
#include <vector>

// The start-up configuration: what belongs to no single processing object, set once after
// the objects exist and before the command line is checked; a settings file may override the
// settings it installs. Start-up code, single-threaded. The console run has no worker
// thread, so none is started.

namespace quorvane {

struct StartupState {
    bool multiProcessor = false;          // more than one processor; the console run clears it
    std::string iniPath;                  // the plug-in edition's ini file: kept, never read
    std::vector<std::string> asioDrivers; // none: this build has no sound-card access
};

// Builds the transform tables, installs the built-in RDS scripts and RDS defaults, starts
// the RDS clock (at SOURCE_DATE_EPOCH when the environment sets it, else at the wall clock)
// and marks the settings as changed, so the first processed value configures the chain.
StartupState ConfigureAtStartup(Processor& processor, const StartupEnvironment& environment);

} // namespace quorvane
