#pragma once

#include "frontend/LoudnessMeter.h"
#include "frontend/MultiplexMeter.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

// The machine-readable run report (`--report FILE.json`): one JSON object that says "running"
// with the figures so far while the run goes on (rewritten by the run monitor's thread), and
// "complete", "failed" (with the error) or "interrupted" (by a signal) once it ends.
// It holds the loudness and peak figures of the input and the output, the run's duration,
// latency and speed, and the settings file used. Each version replaces the previous one
// whole (written aside, then renamed), so a reader never sees half a report. Measuring runs
// on meter threads of its own (three per stream, see MeterThread); the processing thread
// only hands the values over. A report without a file only measures the output, for the
// live figures (metrics, log lines) of a run without --report.
// The run loop's thread calls everything but WriteRunning, which the run monitor's thread
// calls between StartAudio and StopClock.

namespace quorvane {

class RunReport {
public:
    explicit RunReport(std::string path); // empty: no file, the output measured only
    ~RunReport();
    RunReport(const RunReport&) = delete;
    RunReport& operator=(const RunReport&) = delete;

    // Creates the report file at start-up, so that a bad name stops the run before it begins,
    // and writes a report into it that says "running", without figures yet: what a killed
    // run leaves. SIGINT and SIGTERM from then on leave one that says "interrupted". Returns
    // false when it cannot be created; then CreateProblem says why. The report is a regular
    // file: a FIFO, a device or a terminal is refused (opened without waiting for a reader),
    // since each version replaces the one before.
    bool Create();
    const std::string& CreateProblem() const { return createProblem; }
    // Rewrites the report with the figures so far. Returns false when it cannot be written.
    bool WriteRunning();

    // The audio starts (after the header and the pre-roll): the meters and the clocks start.
    // With multiplexOutput the output stream carries the FM multiplex composite, and its
    // figures are measured too.
    void StartAudio(unsigned long sampleRate, bool multiplexOutput = false);
    // The composite goes to a multiplex output at `rate` instead: the meter that measures the
    // values written there (left, right alternately).
    MeterThread* StartMultiplex(unsigned long rate);

    // Values as read from the input and as written to the output, in stream order.
    void AddInput(const std::int16_t* values, std::size_t count) {
        if (inputMeter) {
            inputMeter->Add(values, count);
        }
    }
    void AddOutput(const std::int16_t* values, std::size_t count) {
        outputMeter->Add(values, count);
    }

    // The last value has been written: the clocks stop.
    void StopClock();

    // Finishes the measurement and writes the report into the created file. Returns false
    // when the file cannot be written.
    bool Write(int exitCode);

    const std::string& Path() const { return path; }
    bool HasFile() const { return !path.empty(); }
    // The output's meter, for the live figures; null before StartAudio.
    const MeterThread* OutputMeter() const { return outputMeter.get(); }

    // Told by the run loop as the run proceeds
    std::string inputName;
    std::string outputName;
    std::optional<std::string> settingsFile; // as named on the command line
    std::optional<std::int64_t> latencyValues;
    std::string error; // the message of the failure that ended the run; empty: none
    // With the BS.412 power control on: the largest 60 s window the composite would have had
    // without it, dBr, as the transmitter measured it.
    std::optional<double> mpxPowerUncontrolledDbr;

private:
    // Writes text to the report file, aside and then renamed over it.
    bool Replace(const std::string& text) const;
    // The interrupted report as a signal handler would leave it now.
    void ArmInterrupted(const struct RunReportContent& content);

    std::string path;
    std::string asidePath; // path + ".tmp": where each version is written before the rename
    std::string createProblem;
    unsigned long sampleRate = 0;
    std::unique_ptr<MeterThread> inputMeter;
    std::unique_ptr<MeterThread> outputMeter;
    std::unique_ptr<MeterThread> multiplexMeter; // of a multiplex output, when there is one
    bool clockRunning = false;
    double wallStart = 0.0, cpuStart = 0.0; // s
    double wallSeconds = 0.0, cpuSeconds = 0.0;
    bool cpuPending = false; // the clock stopped; the CPU figure is taken once the meters finish
};

// The report text itself, for the figures given (no optional figure: null).
struct RunReportContent {
    enum class State { running, ended, interrupted };
    State state = State::ended;      // ended: "complete", or "failed" with the error
    std::optional<int> exitCode = 0; // none: the run has not ended (yet)
    std::string error;               // empty: complete
    std::string inputName, outputName;
    std::optional<std::string> settingsFile;
    unsigned long sampleRate = 0; // 0: the audio never started
    std::optional<std::int64_t> latencyValues;
    double wallSeconds = 0.0, cpuSeconds = 0.0;
    std::optional<LoudnessFigures> input, output;
    std::optional<MultiplexFigures> multiplex;
    std::optional<double> mpxPowerUncontrolledDbr; // the power control's figure, dBr
};

std::string RunReportJson(const RunReportContent& content);

} // namespace quorvane
