#pragma once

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
// The processing thread only measures a few peaks per batch and, every 4096 values, offers a
// snapshot to the status board, which it never waits for: when a reader holds the board, the
// snapshot waits for the next offer. Everything that writes (the console, the report file,
// the notify socket) happens on the monitor's own thread, woken by the processing thread at
// the moments of the programme when something is due.

namespace quorvane {

class Processor;
class RunReport;
class ServiceNotifier;

// The command line's monitoring options.
struct MonitorOptions {
    std::optional<std::string> metricsAddress; // "--metrics ADDRESS:PORT"; none: no server
    double logIntervalSeconds = 10.0;          // "--log-interval"; 0: no log lines
    double silenceLevelDbfs = -50.0;           // "--silence-level": programme below it ...
    double silenceSeconds = 30.0;              // "--silence-time": ... for longer raises the alarm
};

// Takes the monitoring options, each with its value, from anywhere among the arguments
// (argument 0 stays). False, with the reason, for a missing or malformed value.
bool TakeMonitorOptions(std::vector<char*>& arguments, MonitorOptions& options, std::string& error);

// The latest snapshot, for any thread. A reader copies it under the lock and formats its
// answer afterwards, so a slow client holds the lock for a copy at most.
class StatusBoard {
public:
    // The processing thread: false, and nothing changed, when a reader holds the board.
    bool TryPublish(const RunStatus& status);
    RunStatus Read() const;

    std::atomic<std::uint64_t> heartbeat{0}; // snapshots offered: the processing loop is alive

private:
    mutable std::mutex lock;
    RunStatus current;
};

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
    // console receives the log lines (and the silence alarm), or null for none; report is
    // rewritten with the figures so far, or null; notifier tells the service manager, or null.
    RunMonitor(StatusBoard& board, const MonitorOptions& options, Processor& processor,
               float sampleRate, std::FILE* console, RunReport* report, ServiceNotifier* notifier);
    ~RunMonitor(); // stops the thread
    RunMonitor(const RunMonitor&) = delete;
    RunMonitor& operator=(const RunMonitor&) = delete;

    // The processing thread, per batch: the values as read and as written.
    void Input(const std::int16_t* values, std::size_t count);
    void Output(const std::int16_t* values, std::size_t count);
    // The processing thread, every 4096 values: offers the snapshot; wakes the thread when a
    // log line, a report or an alarm is due.
    void Tick(std::int64_t valuesDone);

    // Stops the thread; it finishes what is due first.
    void Stop();

private:
    enum Due : unsigned { logLine = 1, reportFile = 2, alarmRaised = 4, alarmCleared = 8 };

    void Run();
    void Wake(unsigned due);
    void Fill(RunStatus& status, std::int64_t valuesDone);

    StatusBoard& board;
    Processor& processor;
    RunReport* report;
    ServiceNotifier* notifier;
    std::FILE* console;
    SilenceDetector silence;
    double valuesPerSecond; // both channels
    std::int64_t logEvery;  // values between log lines; 0: none
    std::int64_t reportEvery;
    std::int64_t nextLog;
    std::int64_t nextReport;
    float peaks[4] = {}; // input left, right, output left, right since the last snapshot
    bool silent = false; // what the last snapshot said
    RunStatus snapshot;  // filled in place: no allocation after the first
    double silenceLevelDbfs;
    double silenceSeconds;

    std::mutex wakeLock;
    std::condition_variable wakeUp;
    std::atomic<unsigned> due{0};
    bool stopping = false; // under wakeLock
    std::thread thread;
};

} // namespace quorvane
