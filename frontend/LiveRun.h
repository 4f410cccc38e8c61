#pragma once

#include <cstdio>
#include <optional>
#include <string>

// The run loop of a live run: one in which the input, the output or the multiplex is a sound
// device ("alsa:NAME", "jack:PATTERN"). The chain, the pre-roll and the delay compensation are
// the file run's, so a device plays the bytes that a file would hold; what differs:
// - a device input never ends: the run goes on until SIGINT or SIGTERM, then closes every
//   output cleanly and exits with 130 or 143;
// - the input is processed as it arrives, one device period (10 ms) at a time;
// - when the input delivers nothing while an output is a device, the outputs go on with
//   silence: the multiplex keeps its pilot and RDS;
// - the RDS clock follows the wall clock, not the programme;
// - an output device on another clock than the one that paces the run goes through a drift
//   corrector (DriftCorrector.h);
// - each over- or underrun of a device is one console line with its running count, and the
//   count is in the status snapshots.
// Main thread only.

namespace quorvane {

class LiveSettings;
class Processor;
class RunReport;
class ServiceNotifier;
class StatusBoard;
struct MonitorOptions;

struct LiveJob {
    std::string inputName;
    std::string outputName;
    std::optional<std::string> multiplexName; // "--mpx-out"
    std::optional<std::string> settingsPath;  // its "Device ID" texts name the devices
    RunReport* report = nullptr;
    // What a running processor shows and takes while it runs, as in a file run: changes
    // (reloads, control commands) applied between device periods, the status snapshots with
    // the devices' xruns, the log lines, silence alarm and running report (paced by the wall
    // clock), readiness once audio flows and the watchdog. Each null: none.
    LiveSettings* live = nullptr;
    const MonitorOptions* monitor = nullptr;
    StatusBoard* board = nullptr; // set with monitor
    ServiceNotifier* notifier = nullptr;
};

// True when the run names a device, or the settings send the multiplex to one.
bool IsLiveRun(const Processor& processor, const LiveJob& job);

// The whole live run after the settings are loaded; returns the exit code.
int RunLive(Processor& processor, const LiveJob& job, std::FILE* console);

} // namespace quorvane
