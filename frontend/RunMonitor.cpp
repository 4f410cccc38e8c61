/*
 * Schedules log lines, silence notices and report rewrites by counting processed values rather
 * than by the clock, and writes them from one background thread. On the processing thread, Input
 * and Tick set bits in an atomic mask when something falls due; Run takes the whole mask at once
 * and does the writing. The silence detector and the schedules are touched only by the processing
 * thread once the monitor is built, so they need no lock. Run also signals the watchdog, but only
 * while Tick keeps advancing the heartbeat.
 */
#include "frontend/RunMonitor.h"

#include "frontend/LoudnessMeter.h"
#include "frontend/RunReport.h"
#include "frontend/ServiceNotifier.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quorvane {
namespace {

// A level in a log line: "-" for silence, where the figure has no finite value.
void AppendLevel(std::string& line, const char* label, double value, const char* unit) {
    char piece[48];
    // Catches NaN as well as the minus infinity of silence, so a TP level reads " TP -1.0 dBTP" or
    // " TP - dBTP".
    if (std::isfinite(value)) {
        std::snprintf(piece, sizeof piece, " %s %.1f%s", label, value, unit);
    } else {
        std::snprintf(piece, sizeof piece, " %s -%s", label, unit);
    }
    line += piece;
}

// Always UTC, whatever the machine's time zone: 0 gives 1970-01-01T00:00:00Z. gmtime_r fills a
// local struct, so no static buffer is shared with other threads.
void AppendTimestamp(std::string& line, std::int64_t unixSeconds) {
    const std::time_t seconds = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    line += stamp;
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes value only on success, so a refused text leaves the caller's default in place.
bool ParseNumber(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // The whole text must be a number: "10s" stops at the s and an empty text converts nothing.
    // The range test is negated so that NaN, which fails every comparison, is refused too.
    if (end == text || *end != '\0' || errno != 0 || !(parsed >= low && parsed <= high)) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace

bool ReadMonitorOptions(const CommandLine& line, MonitorOptions& options, std::string& error) {
    struct Numeric {
        const char* name;
        const std::optional<std::string>& text;
        double* value;
        double low, high;
        const char* wants;
    };
    const Numeric numeric[] = {
        {"--log-interval", line.logInterval, &options.logIntervalSeconds, 0.0, 86400.0,
         "seconds from 0 (no log lines) to 86400"},
        {"--silence-level", line.silenceLevel, &options.silenceLevelDbfs, -96.0, 0.0,
         "dBFS from -96 to 0"},
        {"--silence-time", line.silenceTime, &options.silenceSeconds, 0.1, 86400.0,
         "seconds from 0.1 to 86400"},
    };
    for (const Numeric& option : numeric) {
        // An option not given keeps the value already in options. The first bad one ends the loop,
        // with those before it already stored.
        if (option.text &&
            !ParseNumber(option.text->c_str(), option.low, option.high, *option.value)) {
            error = std::string("Error: ") + option.name + " wants " + option.wants + ", not \"" +
                    *option.text + "\"";
            return false;
        }
    }
    options.metricsAddress = line.metrics;
    return true;
}

// For -50 dBFS the threshold is 32768 * 10^-2.5 = 103.6, rounded up to 104. Thirty seconds at
// 48000 Hz make 2,880,000 values, because both channels count.
SilenceDetector::SilenceDetector(double levelDbfs, double seconds, double sampleRate)
    : threshold(static_cast<int>(std::ceil(32768.0 * std::pow(10.0, levelDbfs / 20.0)))),
      alarmValues(static_cast<std::int64_t>(std::llround(seconds * sampleRate * 2.0))),
      valuesPerSecond(2.0 * sampleRate) {}

int SilenceDetector::Add(const std::int16_t* values, std::size_t count) {
    // The last loud value ends the quiet stretch; the quiet values after it count.
    std::size_t lastLoud = count;
    // Searching backwards stops at the last loud value, the only one that matters. The magnitude
    // is an int, so -32768 negates without overflow.
    for (std::size_t i = count; i-- > 0;) {
        const int magnitude = values[i] < 0 ? -values[i] : values[i];
        if (magnitude >= threshold) {
            lastLoud = i;
            break;
        }
    }
    if (lastLoud < count) {
        // With 8 values and the last loud one at index 5, two quiet values start the new stretch.
        quietValues = static_cast<std::int64_t>(count - lastLoud - 1);
        if (raised) {
            raised = false;
            return -1;
        }
        return 0;
    }
    quietValues += static_cast<std::int64_t>(count);
    // Strictly more than the limit, and reported once: raised stays set until a loud value clears
    // it.
    if (!raised && quietValues > alarmValues) {
        raised = true;
        return 1;
    }
    return 0;
}

std::string FormatLogLine(const RunStatus& s, std::int64_t unixSeconds) {
    std::string line;
    line.reserve(128);
    AppendTimestamp(line, unixSeconds);
    AppendLevel(line, "S", s.shortTermLufs, "");
    AppendLevel(line, "I", s.integratedLufs, " LUFS");
    AppendLevel(line, "TP", s.truePeakDbtp, " dBTP");
    double reduction = 0.0;
    // The line shows the deepest reduction of all bands, 0.0 when there are none; the bound keeps
    // the index below kMaxBands.
    for (int band = 0; band < std::min(s.bands, RunStatus::kMaxBands); ++band) {
        reduction = std::max(reduction, s.gainReductionDb[static_cast<std::size_t>(band)]);
    }
    AppendLevel(line, "GR", reduction, " dB");
    if (s.transmitter) {
        AppendLevel(line, "MPX", s.mpxPowerDbr, " dBr");
    }
    line += " xruns " + std::to_string(s.xruns);
    if (s.silence) {
        line += " SILENCE";
    }
    line += '\n';
    return line;
}

// Intervals are rounded down to an even count, so they span whole stereo frames: 10 s at 48000 Hz
// is 960,000 values. Zero turns a schedule off. The initialisers read earlier members (console,
// report, valuesPerSecond, logEvery), so the declaration order in the class matters.
RunMonitor::RunMonitor(StatusBoard& statusBoard, const MonitorOptions& options, float sampleRate,
                       std::FILE* logConsole, RunReport* runReport,
                       ServiceNotifier* serviceNotifier)
    : board(statusBoard), report(runReport), notifier(serviceNotifier), console(logConsole),
      silence(options.silenceLevelDbfs, options.silenceSeconds, static_cast<double>(sampleRate)),
      valuesPerSecond(2.0 * static_cast<double>(sampleRate)),
      logEvery(console != nullptr && options.logIntervalSeconds > 0.0
                   ? std::max<std::int64_t>(
                         2, std::llround(options.logIntervalSeconds * valuesPerSecond) & ~1LL)
                   : 0),
      reportEvery(
          report != nullptr && report->HasFile() ? std::llround(10.0 * valuesPerSecond) & ~1LL : 0),
      nextLog(logEvery), nextReport(reportEvery), silenceLevelDbfs(options.silenceLevelDbfs),
      silenceSeconds(options.silenceSeconds) {
    // Started last, when every member that Run reads has been initialised.
    thread = std::thread([this] { Run(); });
}

// Destroying a thread that is still joinable would terminate the program.
RunMonitor::~RunMonitor() {
    Stop();
}

void RunMonitor::Input(const std::int16_t* values, std::size_t count) {
    const int change = silence.Add(values, count);
    if (change != 0) {
        Wake(change > 0 ? alarmRaised : alarmCleared);
    }
}

// Without an output meter the loudness fields stay as the caller set them. Reads the silence
// detector without a lock, so it must run on the same thread as Input.
void RunMonitor::AddFigures(RunStatus& s) {
    if (report != nullptr && report->OutputMeter() != nullptr) {
        // The meter thread publishing right now: its figures from before stand once more.
        report->OutputMeter()->TryRunning(meterFigures);
        s.shortTermLufs = meterFigures.shortTermLufs;
        s.integratedLufs = meterFigures.loudness.integratedLufs;
        s.truePeakDbtp = meterFigures.loudness.truePeakDbtp;
        if (meterFigures.multiplex) {
            s.mpxPowerDbr = meterFigures.recentMpxPowerDbr;
        }
    }
    s.silence = silence.Raised();
    s.silenceSeconds = silence.Raised() ? silence.QuietSeconds() : 0.0;
}

void RunMonitor::Tick(std::int64_t valuesDone) {
    // Counted on every tick, even when nothing is due, since Run only checks whether the number
    // has moved.
    heartbeat.fetch_add(1, std::memory_order_relaxed);
    unsigned wake = 0;
    if (logEvery > 0 && valuesDone >= nextLog) {
        // One call may pass several moments: with an interval and nextLog of 960,000, reaching
        // 2,900,000 gives 1,940,000 / 960,000 + 1 = 3 lines and moves nextLog to 3,840,000.
        const std::int64_t lines = (valuesDone - nextLog) / logEvery + 1;
        nextLog += logEvery * lines;
        // Added before Wake, whose release store pairs with the acquire in Run, so a thread that
        // sees the bit also sees the count.
        logLinesDue.fetch_add(static_cast<unsigned>(lines), std::memory_order_relaxed);
        wake |= logLine;
    }
    if (reportEvery > 0 && valuesDone >= nextReport) {
        // Missed moments merge into one rewrite, unlike log lines, which are counted.
        nextReport += reportEvery * ((valuesDone - nextReport) / reportEvery + 1);
        wake |= reportFile;
    }
    if (wake != 0) {
        Wake(wake);
    }
}

void RunMonitor::Wake(unsigned what) {
    // No lock here: a wake-up that slips between the thread's check and its sleep is seen at
    // its next timeout, a fraction of a second later.
    due.fetch_or(what, std::memory_order_release);
    wakeUp.notify_one();
}

// May be called again: after the join the thread is no longer joinable. Bits set after that are
// never taken, so the processing calls should have ended first.
void RunMonitor::Stop() {
    if (!thread.joinable()) {
        return;
    }
    {
        // Set under the lock so the change cannot fall between Run's check and its sleep. The lock
        // is released before the join because Run needs it to finish.
        const std::lock_guard<std::mutex> hold(wakeLock);
        stopping = true;
    }
    wakeUp.notify_one();
    thread.join();
}

void RunMonitor::Run() {
    using Clock = std::chrono::steady_clock;
    // Kept alive at half the service manager's watchdog interval, when the processing loop
    // has offered a snapshot since the last time; a loop that hangs lets the watchdog fire.
    const std::optional<std::chrono::microseconds> watchdog =
        notifier != nullptr ? notifier->WatchdogInterval() : std::nullopt;
    const Clock::duration keepAlive =
        watchdog ? std::chrono::duration_cast<Clock::duration>(*watchdog / 2)
                 : Clock::duration(std::chrono::seconds(3600));
    // At most 250 ms, less when the watchdog is tight: an interval of 400 ms gives a poll of 200
    // ms.
    const Clock::duration poll =
        std::min<Clock::duration>(keepAlive, std::chrono::milliseconds(250));
    Clock::time_point nextKeepAlive = Clock::now() + keepAlive;
    std::uint64_t lastBeat = heartbeat.load(std::memory_order_relaxed);
    std::unique_lock<std::mutex> hold(wakeLock);
    for (;;) {
        wakeUp.wait_for(hold, poll, [this] { return stopping || due.load() != 0; });
        // Read before the mask is taken, so work that was due before the stop is still in this
        // round.
        const bool stop = stopping;
        const unsigned work = due.exchange(0, std::memory_order_acquire);
        // Writing happens unlocked, so slow output does not hold up Stop at the mutex.
        hold.unlock();
        if ((work & (alarmRaised | alarmCleared)) != 0 && console != nullptr) {
            std::string line;
            AppendTimestamp(line, UnixNow());
            char text[128];
            if ((work & alarmRaised) != 0) {
                std::snprintf(text, sizeof text,
                              " Silence: input below %.1f dBFS for more than %.0f s\n",
                              silenceLevelDbfs, silenceSeconds);
            } else {
                std::snprintf(text, sizeof text, " Silence over: programme is back\n");
            }
            line += text;
            std::fputs(line.c_str(), console);
            std::fflush(console);
        }
        if ((work & logLine) != 0 && console != nullptr) {
            // Before the first snapshot is published, the line shows a default status.
            const std::optional<RunStatus> latest = board.Latest();
            const std::string line = FormatLogLine(latest.value_or(RunStatus{}), UnixNow());
            for (unsigned lines = logLinesDue.exchange(0); lines > 0; --lines) {
                std::fputs(line.c_str(), console);
            }
            std::fflush(console);
        }
        // The bit is set only when reportEvery is above zero, which requires a report, so the
        // pointer needs no check here.
        if ((work & reportFile) != 0) {
            report->WriteRunning();
        }
        if (watchdog && Clock::now() >= nextKeepAlive) {
            const std::uint64_t beat = heartbeat.load(std::memory_order_relaxed);
            // Without a new tick the signal is skipped, yet the next check still moves on by a
            // full keepAlive.
            if (beat != lastBeat) {
                notifier->KeepAlive();
                lastBeat = beat;
            }
            nextKeepAlive = Clock::now() + keepAlive;
        }
        hold.lock();
        // Work that arrived during the writing gets another round; the wait then returns at once
        // because stopping is set.
        if (stop && due.load() == 0) {
            return;
        }
    }
}

} // namespace quorvane
