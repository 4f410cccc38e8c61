#pragma once

#include "frontend/CommandLine.h" // PrintUsage, PrintHelp

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace quorvane {

class LiveSettings;
class MultiplexOutput;
class Processor;
class RunReport;
class ServiceNotifier;
class StatusBoard;
struct MonitorOptions;

// The whole console program: arguments, streams, pre-roll, processing, drain.
// Returns the process exit code (0 done, 1 usage or input failure, 2 output failure).
int RunCommandLine(int argc, char** argv);

// `quorvane --write-settings FILE [qvpfile]`: writes every key of the settings in force (the
// built-in defaults, or those after loading qvpfile) to FILE, as a template to edit.
int WriteSettingsTemplate(const char* outputName, const char* settingsName, std::FILE* console);

// Input already open; the output is opened through openOutput only once the input's
// header has been found sound, so a refused input never creates or truncates the output.
struct StreamJob {
    int inputFd = -1;
    std::optional<std::uint64_t> inputFileSize; // set when the input is a regular file
    std::string inputName;
    std::string outputName;
    std::function<int()> openOutput;      // returns a descriptor, or -1 after reporting why
    float screenRefreshSpeed = 1.0f;      // level clock added per 4096 values
    MultiplexOutput* multiplex = nullptr; // "--mpx-out": opened after the output
    RunReport* report = nullptr;          // measures the run for --report; null without it
    LiveSettings* live = nullptr;         // reloads and control commands; null: none
    // The running figures' log lines, silence alarm and report; none without monitoring.
    const MonitorOptions* monitor = nullptr;
    StatusBoard* board = nullptr;        // the snapshots the log reads; set with monitor
    ServiceNotifier* notifier = nullptr; // readiness and watchdog; null: none
};

// Header, pre-roll, delay-compensated processing and drain of every track, the chunks after
// them copied. Returns the exit code; outputFd is the descriptor openOutput gave (-1 if none).
// Each track's output is exactly as long as its input and lined up with it.
int ProcessStreams(Processor& processor, const StreamJob& job, std::FILE* console, int& outputFd);

// The pre-roll: settles every stage on silence before the first input value, so that file and
// live runs start from the same settled chain and give the same bytes; then states the chain's
// delay on the console. Returns the delay in values.
std::int64_t SettleChain(Processor& processor, float sampleRate, std::FILE* console);

} // namespace quorvane
