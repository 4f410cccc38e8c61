/*
 * Collects the figures of a run, turns them into JSON text and puts that text in place of the
 * report file. Create writes a first version without figures, StartAudio makes the meters and
 * starts the clocks, WriteRunning publishes what has been measured so far, and Write finishes the
 * meters and publishes the end result. These three writers fill a RunReportContent, which
 * RunReportJson renders and Replace stores. While the run goes on, ArmInterrupted also hands over
 * a ready-made interrupted version for the signal handler, and Write withdraws it before the final
 * replacement.
 */
#include "frontend/RunReport.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/OutputFile.h"

namespace quorvane {
namespace {

// The steady clock has an arbitrary origin, so only the difference of two readings means anything,
// but setting the system time during a run does not disturb that difference.
double WallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU time of the whole process, every thread: the processing and the meters beside it, which
// a station pays for as much as for the chain.
double ProcessCpuNow() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Appends to the caller's string as it goes, so the string must outlive the object. A nested
// object writes into the same string: close it before giving its parent another key. There is no
// destructor that closes, so a missing Close leaves the JSON without its brace.
class JsonObject {
public:
    explicit JsonObject(std::string& text, int depth = 1) : out(text), indent(depth) { out += "{"; }

    void Text(const char* key, const std::string& value) {
        Key(key);
        out += '"';
        // The bytes are taken unsigned because a signed 0xC3 would be -61, below 0x20, and the
        // parts of a UTF-8 character would be escaped as control characters. Unsigned, they are
        // copied unchanged.
        for (const unsigned char c : value) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        out += '"';
    }
    void TextOrNull(const char* key, const std::optional<std::string>& value) {
        if (value) {
            Text(key, *value);
        } else {
            Null(key);
        }
    }
    // JSON has no infinity: a level of digital silence is null.
    void Number(const char* key, double value, int decimals) {
        // NaN takes this path too, which RunReportJson uses for a speed that cannot be computed.
        if (!std::isfinite(value)) {
            Null(key);
            return;
        }
        Key(key);
        char number[64];
        std::snprintf(number, sizeof number, "%.*f", decimals, value);
        out += number;
    }
    void Integer(const char* key, std::int64_t value) {
        Key(key);
        out += std::to_string(value);
    }
    void Null(const char* key) {
        Key(key);
        out += "null";
    }
    // The key goes out before the child's constructor adds its brace. The child starts with its
    // own comma state, one level deeper.
    JsonObject Object(const char* key) {
        Key(key);
        return JsonObject(out, indent + 1);
    }
    void Close() {
        out += "\n";
        // The brace lines up with the key that opened the object: no spaces at depth 1, two at
        // depth 2.
        out.append(static_cast<std::size_t>(2 * (indent - 1)), ' ');
        out += "}";
    }

private:
    // The comma is written in front of a key, except the first, so Close never has a trailing
    // comma to remove. Keys are not escaped and must be plain text.
    void Key(const char* key) {
        out += first ? "\n" : ",\n";
        first = false;
        out.append(static_cast<std::size_t>(2 * indent), ' ');
        out += '"';
        out += key;
        out += "\": ";
    }

    std::string& out;
    int indent;
    bool first = true;
};

void Loudness(JsonObject& parent, const char* key, const std::optional<LoudnessFigures>& figures,
              bool withLimits) {
    // A stream that was not measured keeps its key with a null value, so readers find it in either
    // case.
    if (!figures) {
        parent.Null(key);
        return;
    }
    JsonObject object = parent.Object(key);
    object.Number("integrated_lufs", figures->integratedLufs, 2);
    object.Number("loudness_range_lu", figures->loudnessRangeLu, 2);
    object.Number("true_peak_dbtp", figures->truePeakDbtp, 2);
    object.Number("sample_peak_dbfs", figures->samplePeakDbfs, 2);
    if (withLimits) {
        object.Integer("values_at_16bit_limits", figures->valuesAtLimits);
    }
    object.Close();
}

} // namespace

std::string RunReportJson(const RunReportContent& c) {
    std::string text;
    JsonObject root(text);
    root.Text("program", std::string("Quorvane " QUORVANE_VERSION));
    using State = RunReportContent::State;
    // An empty exitCode compares unequal to 0, so an ended run without a code counts as failed, as
    // does one with code 0 and an error message.
    const bool complete = c.state == State::ended && c.exitCode == 0 && c.error.empty();
    root.Text("status", std::string(c.state == State::running       ? "running"
                                    : c.state == State::interrupted ? "interrupted"
                                    : complete                      ? "complete"
                                                                    : "failed"));
    if (c.exitCode) {
        root.Integer("exit_code", *c.exitCode);
    } else {
        root.Null("exit_code");
    }
    // A failed or interrupted run ends up with some text here: its own message first, otherwise
    // the code, such as "exit code 3", otherwise the general sentence.
    if (complete || c.state == State::running) {
        root.Null("error");
    } else if (!c.error.empty()) {
        root.Text("error", c.error);
    } else if (c.exitCode) {
        root.Text("error", "exit code " + std::to_string(*c.exitCode));
    } else {
        root.Text("error", std::string("The run did not finish (interrupted or killed)"));
    }
    root.Text("input_file", c.inputName);
    root.Text("output_file", c.outputName);
    root.TextOrNull("settings_file", c.settingsFile);
    // A rate of 0 must not reach the divisions below.
    if (c.sampleRate > 0) {
        const double rate = static_cast<double>(c.sampleRate);
        root.Integer("sample_rate_hz", static_cast<std::int64_t>(c.sampleRate));
        // The count covers both channels, so half of it is the number of frames: 960000 values at
        // 48000 Hz are 480000 frames, or 10.000 seconds. The latency is converted the same way,
        // 4800 values giving 0.0500 seconds.
        const std::int64_t values = c.input ? c.input->values : 0;
        const double duration = static_cast<double>(values / 2) / rate;
        root.Number("duration_seconds", duration, 3);
        if (c.latencyValues) {
            root.Integer("latency_values", *c.latencyValues);
            root.Number("latency_seconds", static_cast<double>(*c.latencyValues / 2) / rate, 4);
        } else {
            root.Null("latency_values");
            root.Null("latency_seconds");
        }
        root.Number("cpu_seconds", c.cpuSeconds, 3);
        root.Number("wall_seconds", c.wallSeconds, 3);
        // Audio seconds per CPU second of the processing thread.
        root.Number("realtime_factor", c.cpuSeconds > 0.0 ? duration / c.cpuSeconds : NAN, 1);
    } else {
        // These must stay the same keys as in the branch above, so that the report has one shape
        // whether or not the audio started.
        for (const char* key :
             {"sample_rate_hz", "duration_seconds", "latency_values", "latency_seconds",
              "cpu_seconds", "wall_seconds", "realtime_factor"}) {
            root.Null(key);
        }
    }
    Loudness(root, "input", c.input, false);
    Loudness(root, "output", c.output, true);
    // Unlike the loudness objects, this one is left out altogether when there are no figures, and
    // so is the uncontrolled power within it.
    if (c.multiplex) {
        JsonObject fm = root.Object("fm");
        fm.Number("composite_peak_percent", c.multiplex->compositePeakPercent, 2);
        fm.Number("pilot_level_percent", c.multiplex->pilotLevelPercent, 2);
        fm.Number("mpx_power_dbr", c.multiplex->mpxPowerDbr, 2);
        if (c.mpxPowerUncontrolledDbr) {
            fm.Number("mpx_power_uncontrolled_dbr", *c.mpxPowerUncontrolledDbr, 2);
        }
        fm.Close();
    }
    root.Close();
    text += "\n";
    return text;
}

// asidePath is built from the member path, as the parameter has been moved from by then. That
// relies on path being declared before asidePath in the class.
RunReport::RunReport(std::string reportPath)
    : path(std::move(reportPath)), asidePath(path.empty() ? std::string() : path + ".tmp") {}

RunReport::~RunReport() {
    if (HasFile()) {
        DisarmInterruptFile();
    }
}

// The aside file lies in the same directory as the report, so the rename stays within one file
// system and swaps the report in a single step.
bool RunReport::Replace(const std::string& text) const {
    std::FILE* aside = std::fopen(asidePath.c_str(), "wb");
    if (!aside) {
        return false;
    }
    const bool written =
        std::fwrite(text.data(), 1, text.size(), aside) == text.size() && std::fflush(aside) == 0;
    // fclose comes first in the condition so that the stream is closed even after a failed write.
    // The rename is reached only when all the bytes went out; otherwise the aside file is removed
    // and the previous report stays.
    if (std::fclose(aside) != 0 || !written || std::rename(asidePath.c_str(), path.c_str()) != 0) {
        std::remove(asidePath.c_str());
        return false;
    }
    return true;
}

void RunReport::ArmInterrupted(const RunReportContent& content) {
    // The handler puts the exit status where the marker stands.
    RunReportContent interrupted = content;
    interrupted.state = RunReportContent::State::interrupted;
    // A marker of exactly three digits, outside the range of real exit statuses, which end at 255.
    interrupted.exitCode = 999;
    interrupted.error = "Interrupted by a signal";
    const std::string text = RunReportJson(interrupted);
    // A file name cannot be mistaken for the marker, since quotes inside values are escaped.
    const std::size_t marker = text.find("\"exit_code\": 999");
    if (marker == std::string::npos) {
        return;
    }
    const std::size_t digits = marker + std::strlen("\"exit_code\": ");
    // The first part ends right after the colon and space, and the second begins with the comma
    // after 999. Building both here spares the handler any formatting or memory allocation.
    ArmInterruptFile(path, asidePath, text.substr(0, digits), text.substr(digits + 3));
}

bool RunReport::Create() {
    if (!HasFile()) {
        return true;
    }
    // Opened without waiting for a reader, so that a FIFO is refused at once like a device.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat status {};
    if (fd < 0) {
        // The stat call below may change errno, so the reason of the failed open is kept first.
        const int reason = errno;
        const bool special = ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
        createProblem = special ? "not a regular file" : std::strerror(reason);
        return false;
    }
    // A device may well open without an error, so the opened descriptor is checked as well. The
    // open does not truncate, so an earlier report keeps its text until Replace succeeds.
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular) {
        createProblem = "not a regular file";
        return false;
    }
    RunReportContent running;
    running.state = RunReportContent::State::running;
    // The default is 0, which would be reported as the exit code of a run still going on.
    running.exitCode.reset();
    running.inputName = inputName;
    running.outputName = outputName;
    if (!Replace(RunReportJson(running))) {
        createProblem = std::strerror(errno);
        return false;
    }
    ArmInterrupted(running);
    return true;
}

void RunReport::StartAudio(unsigned long rate, bool multiplexOutput) {
    sampleRate = rate;
    // The input's figures appear only in the report, so without a file no meter is spent on them.
    if (HasFile()) {
        inputMeter = std::make_unique<MeterThread>(rate);
    }
    outputMeter = std::make_unique<MeterThread>(rate, multiplexOutput
                                                          ? MeterThread::Scope::LoudnessAndMultiplex
                                                          : MeterThread::Scope::Loudness);
    // The clocks are read after the meters have been constructed, which keeps that set-up out of
    // the figures.
    clockRunning = true;
    wallStart = WallNow();
    cpuStart = ProcessCpuNow();
}

// The report keeps ownership; the pointer is good until the report is destroyed or this is called
// again.
MeterThread* RunReport::StartMultiplex(unsigned long rate) {
    multiplexMeter = std::make_unique<MeterThread>(rate, MeterThread::Scope::MultiplexOnly);
    return multiplexMeter.get();
}

// Write calls this too, so a second call must change nothing: clockRunning guards the wall time
// already taken. The CPU time is only marked as due, because the meters still have values to work
// through.
void RunReport::StopClock() {
    if (clockRunning) {
        wallSeconds = WallNow() - wallStart;
        clockRunning = false;
        cpuPending = true;
    }
}

bool RunReport::WriteRunning() {
    if (!HasFile() || !outputMeter) {
        return true;
    }
    RunReportContent content;
    content.state = RunReportContent::State::running;
    content.exitCode.reset();
    content.inputName = inputName;
    content.outputName = outputName;
    content.settingsFile = settingsFile;
    content.sampleRate = sampleRate;
    content.latencyValues = latencyValues;
    // Taken from the start marks, as wallSeconds and cpuSeconds are not set until the run stops.
    content.wallSeconds = WallNow() - wallStart;
    content.cpuSeconds = ProcessCpuNow() - cpuStart;
    if (inputMeter) {
        content.input = inputMeter->Running().loudness;
    }
    const MeterThread::RunningFigures output = outputMeter->Running();
    content.output = output.loudness;
    content.multiplex = output.multiplex;
    if (multiplexMeter) {
        // The meter of a separate multiplex output takes precedence over the output meter's
        // multiplex figures, here as in Write.
        content.multiplex = multiplexMeter->Running().multiplex;
    }
    // Armed before the write, so an interruption reports these figures even if Replace fails.
    ArmInterrupted(content);
    return Replace(RunReportJson(content));
}

// The order matters: stop the clock, finish the meters, take the CPU time, withdraw the
// interrupted version, then write. The state stays at its default, ended, and RunReportJson
// chooses between complete and failed.
bool RunReport::Write(int exitCode) {
    StopClock();
    RunReportContent content;
    content.exitCode = exitCode;
    content.error = error;
    content.inputName = inputName;
    content.outputName = outputName;
    content.settingsFile = settingsFile;
    content.sampleRate = sampleRate;
    content.latencyValues = latencyValues;
    content.wallSeconds = wallSeconds;
    content.cpuSeconds = cpuSeconds;
    content.mpxPowerUncontrolledDbr = mpxPowerUncontrolledDbr;
    if (inputMeter) {
        content.input = inputMeter->Finish();
    }
    if (outputMeter) {
        content.output = outputMeter->Finish();
        content.multiplex = outputMeter->Multiplex();
    }
    if (multiplexMeter) {
        multiplexMeter->Finish();
        content.multiplex = multiplexMeter->Multiplex();
    }
    // The meters' last values are measured by now, so their work is in the figure too.
    if (cpuPending) {
        // Clearing the mark keeps this figure if Write is called again.
        cpuSeconds = ProcessCpuNow() - cpuStart;
        cpuPending = false;
    }
    content.cpuSeconds = cpuSeconds;
    // Tested only now, so that the meters are finished for a run without a report file too.
    if (!HasFile()) {
        return true;
    }
    // The final report replaces the running one; a signal from now on ends the process
    // without touching it.
    DisarmInterruptFile();
    return Replace(RunReportJson(content));
}

} // namespace quorvane
