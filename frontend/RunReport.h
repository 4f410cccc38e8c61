#pragma once

#include "frontend/LoudnessMeter.h"
#include "frontend/MultiplexMeter.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

// The machine-readable run report (`--report FILE.json`): one JSON object written when the run
// ends, also after a failure, with the error. It holds the loudness and peak figures of the
// input and the output, the run's duration, latency and speed, and the settings file used.
// Measuring runs on meter threads of its own (three per stream, see MeterThread); the
// processing thread only hands the values over. Used by the run loop's thread only.

namespace quorvane {

class RunReport {
public:
    explicit RunReport(std::string path);
    ~RunReport();
    RunReport(const RunReport&) = delete;
    RunReport& operator=(const RunReport&) = delete;

    // Creates the report file at start-up, so that a bad name stops the run before it begins,
    // and writes a provisional report into it that says the run did not finish: what a run
    // ended by a signal or killed leaves. Returns false when it cannot be created; then
    // CreateProblem says why. The report is a regular file: a FIFO, a device or a terminal is
    // refused (opened without waiting for a reader), since the report is rewritten at the end.
    bool Create();
    const std::string& CreateProblem() const { return createProblem; }

    // The audio starts (after the header and the pre-roll): the meters and the clocks start.
    // With multiplexOutput the output stream carries the FM multiplex composite, and its
    // figures are measured too.
    void StartAudio(unsigned long sampleRate, bool multiplexOutput = false);
    // The composite goes to a multiplex output at `rate` instead: the meter that measures the
    // values written there (left, right alternately).
    MeterThread* StartMultiplex(unsigned long rate);

    // Values as read from the input and as written to the output, in stream order.
    void AddInput(const std::int16_t* values, std::size_t count) { inputMeter->Add(values, count); }
    void AddOutput(const std::int16_t* values, std::size_t count) {
        outputMeter->Add(values, count);
    }

    // The last value has been written: the clocks stop.
    void StopClock();

    // Finishes the measurement and writes the report into the created file. Returns false
    // when the file cannot be written.
    bool Write(int exitCode);

    const std::string& Path() const { return path; }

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
    std::string path;
    std::string createProblem;
    std::FILE* file = nullptr; // created by Create, closed by Write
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
