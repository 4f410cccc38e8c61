#pragma once

#include "frontend/CommandLine.h"
#include "frontend/LiveCommand.h"
#include "frontend/LoudnessMeter.h"
#include "frontend/RunStatus.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// What a running processor shows of itself besides its output: the status snapshot (metrics,
// status page, control channel), the log lines, the silence alarm, the run report's running
// versions and the service manager's readiness and watchdog.
//
// The processing thread hands the monitor each batch of input (for the silence alarm), adds
// the monitor's figures (loudness, true peak, multiplex power, silence) to each status
// snapshot it publishes, and ticks it every 4096 values. Everything that writes (the console,
// the report file, the notify socket) happens on the monitor's own thread, woken by the
// processing thread at the moments of the programme when something is due; the processing
// thread never waits for it.

namespace quorvane {

class RunReport;
class ServiceNotifier;

// The command line's monitoring options.
struct MonitorOptions {
    std::optional<std::string> metricsAddress; // "--metrics ADDRESS:PORT"; none: no server
    double logIntervalSeconds = 10.0;          // "--log-interval"; 0: no log lines
    double silenceLevelDbfs = -50.0;           // "--silence-level": programme below it ...
    double silenceSeconds = 30.0;              // "--silence-time": ... for longer raises the alarm
};

// The monitoring options from the command line's texts. False, with the reason, for a
// malformed or out-of-range value.
bool ReadMonitorOptions(const CommandLine& line, MonitorOptions& options, std::string& error);

// Silence: the largest |input value| of each stretch of audio against a level; programme
// below it for longer than a time raises the alarm, the first value at or above it clears it.
// The processing thread.
class SilenceDetector {
public:
    SilenceDetector(double levelDbfs, double seconds, double sampleRate);

    // Values of one stretch, interleaved; returns +1 when the alarm was raised by them, -1
    // when cleared, 0 otherwise.
    int Add(const std::int16_t* values, std::size_t count);

    bool Raised() const { return raised; }
    double QuietSeconds() const { return static_cast<double>(quietValues) / valuesPerSecond; }

private:
    int threshold;                // |value| below this is quiet, 16-bit scale
    std::int64_t alarmValues;     // quiet values that raise the alarm
    double valuesPerSecond;       // both channels
    std::int64_t quietValues = 0; // since the last value at or above the threshold
    bool raised = false;
};

// One log line (timestamp first, line feed last): loudness, true peak, gain reduction, the
// multiplex power when the transmitter is on, and xruns.
std::string FormatLogLine(const RunStatus& status, std::int64_t unixSeconds);

class RunMonitor {
public:
    // board holds the snapshots the log lines show; console receives the log lines (and the
    // silence alarm), or null for none; report is rewritten with the figures so far, and its
    // output meter gives the loudness, or null; notifier tells the service manager, or null.
    RunMonitor(StatusBoard& board, const MonitorOptions& options, float sampleRate,
               std::FILE* console, RunReport* report, ServiceNotifier* notifier);
    ~RunMonitor(); // stops the thread
    RunMonitor(const RunMonitor&) = delete;
    RunMonitor& operator=(const RunMonitor&) = delete;

    // The processing thread, per batch: the values as read.
    void Input(const std::int16_t* values, std::size_t count);
    // The processing thread: the monitor's figures into a snapshot about to be published.
    void AddFigures(RunStatus& status);
    // The processing thread, every 4096 values: wakes the thread when a log line, a report or
    // an alarm is due.
    void Tick(std::int64_t valuesDone);

    // Stops the thread; it finishes what is due first.
    void Stop();

private:
    enum Due : unsigned { logLine = 1, reportFile = 2, alarmRaised = 4, alarmCleared = 8 };

    void Run();
    void Wake(unsigned due);

    StatusBoard& board;
    RunReport* report;
    ServiceNotifier* notifier;
    std::FILE* console;
    SilenceDetector silence;
    double valuesPerSecond; // both channels
    std::int64_t logEvery;  // values between log lines; 0: none
    std::int64_t reportEvery;
    std::int64_t nextLog;
    std::int64_t nextReport;
    std::atomic<std::uint64_t> heartbeat{0};  // ticks: the processing loop is alive
    MeterThread::RunningFigures meterFigures; // the output meter's, as last taken
    double silenceLevelDbfs;
    double silenceSeconds;

    std::mutex wakeLock;
    std::condition_variable wakeUp;
    std::atomic<unsigned> due{0};
    // Log lines due: counted, so that lines due close together (a file processed faster
    // than real time) are each written, with the figures at the time of writing.
    std::atomic<unsigned> logLinesDue{0};
    bool stopping = false; // under wakeLock
    std::thread thread;
};

} // namespace quorvane
