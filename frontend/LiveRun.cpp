#include "frontend/LiveRun.h"

#include "frontend/AudioDevice.h"
#include "frontend/ConsoleReport.h"
#include "frontend/Dither.h"
#include "frontend/DriftCorrector.h"
#include "frontend/LiveSettings.h"
#include "frontend/MultiplexOutput.h"
#include "frontend/OutputFile.h"
#include "frontend/PcmStream.h"
#include "frontend/RunLoop.h"
#include "frontend/RunMonitor.h"
#include "frontend/RunReport.h"
#include "frontend/ServiceNotifier.h"
#include "frontend/WavHeader.h"
#include "pipeline/Processor.h"
#include "settings/IniFile.h"
#include "transmitter/MultiplexSink.h"
#include "transmitter/RdsClock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

constexpr int kExitDone = 0;
constexpr int kExitInput = 1;
constexpr int kExitOutput = 2;
constexpr double kPeriodSeconds = 0.01;

// The stop request of SIGINT or SIGTERM: the one thing a signal handler may set.
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void OnStopSignal(int signalNumber) {
    stopSignal = signalNumber;
}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait on a device or a pipe returns, and the loop sees the request.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// In a live run the RDS clock-time groups and the live text fields carry the time of day,
// whatever the input did: a stalled capture or a slower crystal must not leave them behind.
class WallRdsClock final : public RdsClock {
public:
    bool read(std::chrono::nanoseconds, ClockReading& reading) override {
        civil.start(WallClockNow());
        return civil.read(std::chrono::nanoseconds(0), reading);
    }

private:
    ProgrammeClock civil; // its conversion to UTC and local time, started anew at each read
};

// The multiplex of the transmitter's direct output, collected during a block of the chain
// and then played on a device. As MultiplexWavSink: the values before Begin (the pre-roll)
// and the composite's own delay after it are dropped, values are truncated toward zero.
class DeviceMultiplexSink final : public MultiplexSink {
public:
    void Begin(std::int64_t skip, std::size_t capacity) {
        values.assign(capacity, 0);
        toSkip = skip;
        begun = true;
    }
    void deliver(float value) override {
        if (!begun) {
            return;
        }
        if (toSkip > 0) {
            --toSkip;
            return;
        }
        if (count < values.size()) {
            values[count++] = value == value ? static_cast<std::int16_t>(value) : std::int16_t{0};
            ++emitted;
        }
    }
    // Values kept for the device since Begin.
    std::int64_t Emitted() const { return emitted; }
    // The whole frames collected; an odd last value waits for its partner.
    int Frames() const { return static_cast<int>(count / 2); }
    const std::int16_t* Data() const { return values.data(); }
    void Consumed() {
        const std::size_t whole = count & ~std::size_t{1};
        if (count > whole) {
            values[0] = values[whole];
        }
        count -= whole;
    }

private:
    std::vector<std::int16_t> values;
    std::size_t count = 0;
    std::int64_t toSkip = 0;
    std::int64_t emitted = 0;
    bool begun = false;
};

// The device keys of the settings (the numbers through the record, the ALSA PCM names, which
// the record cannot hold, from the file's "Device ID" texts).
struct DeviceKeys {
    std::string inputName, normalName, directName;
    unsigned inputRate = 44100;
    double inputBuffer = 0.0;
    bool normalEnabled = true;
    float normalVolume = 1.0f;
    double normalBuffer = 1.0;
    bool directEnabled = false;
    double directBuffer = 1.0;
    double lowLatencyBuffer = 0.08;
    bool lowLatency = false;
};

DeviceKeys ReadDeviceKeys(const Processor& processor, const LiveJob& job) {
    DeviceKeys keys;
    const SettingsRecord& s = processor.settings;
    keys.inputRate = static_cast<unsigned>(std::max(s.soundInput.sampleRate, 1));
    keys.inputBuffer = s.soundInput.bufferSize;
    keys.normalEnabled = s.normalOutput.enabled;
    keys.normalVolume = s.normalOutput.volume;
    keys.normalBuffer = s.normalOutput.bufferSize;
    keys.directEnabled = processor.parameters.directOutputEnabled;
    keys.directBuffer = s.directSoundcard.bufferSize;
    keys.lowLatencyBuffer = s.lowLatencyOutput.bufferSize;
    keys.lowLatency = processor.parameters.lowLatency;
    if (job.settingsPath) {
        if (const std::optional<IniFile> ini = IniFile::Load(*job.settingsPath)) {
            keys.inputName = ini->Value("Soundcard - Input", "Device ID");
            keys.normalName = ini->Value("Soundcard - Normal output", "Device ID");
            keys.directName = ini->Value("Direct soundcard access", "Device ID");
        }
    }
    return keys;
}

// `alsa:` alone takes the PCM that the settings name, else the system's default one.
DeviceAddress Resolve(DeviceAddress address, const std::string& fromSettings) {
    if (address.kind == DeviceKind::alsa && address.name.empty()) {
        address.name = fromSettings.empty() ? "default" : fromSettings;
    }
    return address;
}

std::string Describe(const DeviceAddress& address) {
    return (address.kind == DeviceKind::alsa ? "alsa:" : "jack:") + address.name;
}

// A playback device, and the drift corrector in front of it when its clock is not the one
// that paces the run.
struct Playback {
    std::unique_ptr<AudioDevice> device;
    std::unique_ptr<DriftCorrector> corrector;
    std::string label;
    std::int64_t xrunsReported = 0;
    bool failed = false;

    bool Write(const std::int16_t* frames, int count, int timeoutMs) {
        if (failed || count <= 0) {
            return !failed;
        }
        if (corrector) {
            failed = !corrector->Write(frames, count, timeoutMs);
            return !failed;
        }
        int done = 0;
        while (done < count && stopSignal == 0) {
            const int put = device->Write(frames + 2 * done, count - done, timeoutMs);
            if (put < 0) {
                failed = true;
                break;
            }
            done += put;
        }
        return !failed;
    }
};

// The device buffer a key's "Buffer size" asks for; with "Process for low latency" the
// smaller "Low latency output" / "Buffer size" bounds it.
double BufferFor(double keySeconds, const DeviceKeys& keys) {
    double seconds = keySeconds > 0.0 ? keySeconds : 0.0;
    if (keys.lowLatency && keys.lowLatencyBuffer > 0.0) {
        seconds = seconds > 0.0 ? std::min(seconds, keys.lowLatencyBuffer) : keys.lowLatencyBuffer;
    }
    return seconds;
}

void ReportXruns(std::FILE* console, const std::string& label, const AudioDevice& device,
                 std::int64_t& reported) {
    const std::int64_t now = device.Xruns();
    if (now != reported) {
        reported = now;
        std::fprintf(console, "Xrun on %s, recovered (%" PRId64 " so far)\n", label.c_str(), now);
        std::fflush(console);
    }
}

// Largest |value| per channel since the last snapshot; `first` is the stream position of
// values[0], so an odd block keeps the channels apart.
void TrackPeaks(int (&peaks)[2], const std::int16_t* values, std::size_t count,
                std::int64_t first) {
    for (std::size_t c = 0; c < 2; ++c) {
        int peak = peaks[(static_cast<std::size_t>(first) + c) & 1];
        for (std::size_t i = c; i < count; i += 2) {
            peak = std::max(peak, std::abs(static_cast<int>(values[i])));
        }
        peaks[(static_cast<std::size_t>(first) + c) & 1] = peak;
    }
}

double PeakDbfs(int peak) {
    return peak > 0 ? 20.0 * std::log10(peak / 32767.0) : -INFINITY;
}

int ExitFor(int code) {
    return stopSignal != 0 ? 128 + stopSignal : code;
}

} // namespace

bool IsLiveRun(const Processor& processor, const LiveJob& job) {
    if (ParseDeviceAddress(job.inputName) || ParseDeviceAddress(job.outputName) ||
        (job.multiplexName && ParseDeviceAddress(*job.multiplexName))) {
        return true;
    }
    // "Direct soundcard access" sends the multiplex to its device even without --mpx-out.
    if (!job.multiplexName && processor.parameters.directOutputEnabled && job.settingsPath) {
        return !ReadDeviceKeys(processor, job).directName.empty();
    }
    return false;
}

int RunLive(Processor& processor, const LiveJob& job, std::FILE* console) {
    stopSignal = 0;
    InstallStopHandlers();
    const DeviceKeys keys = ReadDeviceKeys(processor, job);
    const std::optional<DeviceAddress> inputAddress = ParseDeviceAddress(job.inputName);
    const std::optional<DeviceAddress> outputAddress = ParseDeviceAddress(job.outputName);
    std::optional<DeviceAddress> multiplexAddress;
    if (job.multiplexName) {
        multiplexAddress = ParseDeviceAddress(*job.multiplexName);
    } else if (keys.directEnabled && !keys.directName.empty()) {
        multiplexAddress = DeviceAddress{DeviceKind::alsa, keys.directName};
    }
    if (multiplexAddress) {
        multiplexAddress = Resolve(*multiplexAddress, keys.directName);
        processor.parameters.directOutputEnabled = true;
    }
    const double periodSeconds = keys.lowLatency ? kPeriodSeconds / 2 : kPeriodSeconds;

    WallRdsClock wallClock;
    processor.rdsEncoder->clock = &wallClock;
    // The encoder outlives this run: it gets its own clock back however the run ends.
    struct ClockRestore {
        RdsEncoder& encoder;
        ~ClockRestore() { encoder.clock = &encoder.programmeClock; }
    } clockRestore{*processor.rdsEncoder};

    // The input: a capture device, or a file or stream with its header.
    std::unique_ptr<AudioDevice> capture;
    std::unique_ptr<PcmReader> reader;
    int inputFd = -1;
    InputHeader header;
    float sampleRate = 44100.0f;
    std::string error;
    if (inputAddress) {
        const DeviceAddress address = Resolve(*inputAddress, keys.inputName);
        DeviceRequest request;
        request.capture = true;
        request.rate = address.kind == DeviceKind::jack ? 0 : keys.inputRate;
        request.bufferSeconds = keys.inputBuffer;
        request.periodSeconds = periodSeconds;
        request.role = "in";
        capture = OpenAudioDevice(address, request, error);
        if (!capture) {
            std::fprintf(console, "Error reading file %s: %s\n", job.inputName.c_str(),
                         error.c_str());
            return kExitInput;
        }
        sampleRate = static_cast<float>(capture->Rate());
    } else {
        inputFd = job.inputName == "-" ? STDIN_FILENO
                                       : ::open(job.inputName.c_str(), O_RDONLY | O_CLOEXEC);
        if (inputFd < 0) {
            std::fprintf(console, "Error reading file %s: %s\n", job.inputName.c_str(),
                         std::strerror(errno));
            return kExitInput;
        }
        reader = std::make_unique<PcmReader>(inputFd);
        header = ScanInputHeader(*reader, console, job.inputName);
        if (reader->Failed()) {
            std::fprintf(console, "Error reading file %s: %s\n", job.inputName.c_str(),
                         std::strerror(reader->Error()));
            return kExitInput;
        }
        if (!header.error.empty()) {
            std::fprintf(console, "Error: %s\n", header.error.c_str());
            return kExitInput;
        }
        sampleRate = header.sampleRate;
    }
    const auto rate = static_cast<unsigned>(std::lround(sampleRate));
    const int periodFrames =
        capture ? capture->PeriodFrames()
                : std::max(1, static_cast<int>(std::lround(periodSeconds * sampleRate)));
    // The most frames one block of the chain takes: silence after a stall comes in up to
    // four periods at once.
    const int maxBlockFrames = 4 * periodFrames;

    // The main output: a device, a file or the standard output.
    Playback programme;
    OutputFile outputFile;
    std::unique_ptr<PcmWriter> writer;
    if (outputAddress) {
        if (keys.normalEnabled) {
            const DeviceAddress address = Resolve(*outputAddress, keys.normalName);
            DeviceRequest request;
            request.rate = rate;
            request.bufferSeconds = BufferFor(keys.normalBuffer, keys);
            request.periodSeconds = periodSeconds;
            request.role = "out";
            programme.device = OpenAudioDevice(address, request, error);
            if (!programme.device) {
                std::fprintf(console, "Error writing file %s: %s\n", job.outputName.c_str(),
                             error.c_str());
                return kExitOutput;
            }
            programme.label = Describe(address);
        } else {
            std::fprintf(console, "\"Soundcard - Normal output\" is off: %s plays nothing\n",
                         job.outputName.c_str());
        }
    } else {
        const int fd = job.outputName == "-" ? STDOUT_FILENO : outputFile.Open(job.outputName);
        if (fd < 0) {
            std::fprintf(console, "Error writing file %s: %s\n", job.outputName.c_str(),
                         std::strerror(errno));
            return kExitOutput;
        }
        writer = std::make_unique<PcmWriter>(fd);
        writer->WriteBytes(header.copiedBytes.data(), header.copiedBytes.size());
        if (reader) {
            reader->FlushBeforeWaiting(writer.get());
        }
    }

    // The multiplex: a device (opened once the chain knows its rate) or a file.
    DeviceMultiplexSink multiplexSink;
    Playback multiplex;
    std::optional<MultiplexOutput> multiplexFile;
    if (multiplexAddress) {
        processor.transmitter.sink = &multiplexSink;
    } else if (job.multiplexName) {
        multiplexFile.emplace(*job.multiplexName, std::nullopt, job.outputName);
        if (!multiplexFile->Open(processor, console)) {
            return kExitOutput;
        }
    }

    const std::int64_t delay = SettleChain(processor, sampleRate, console);

    const int perValue = processor.rates.outputOversampling;
    if (multiplexAddress) {
        const bool flowing = processor.fmActive && processor.directOutputOn;
        if (!flowing) {
            std::fprintf(console, "Warning: the FM transmitter is off, %s gets no multiplex\n",
                         Describe(*multiplexAddress).c_str());
        }
        DeviceRequest request;
        request.rate = static_cast<unsigned>(std::lround(processor.rates.mpxSampleRate));
        request.bufferSeconds = BufferFor(keys.directBuffer, keys);
        request.periodSeconds = periodSeconds;
        request.role = "mpx";
        multiplex.device = OpenAudioDevice(*multiplexAddress, request, error);
        if (!multiplex.device) {
            std::fprintf(console, "Error writing file %s: %s\n",
                         Describe(*multiplexAddress).c_str(), error.c_str());
            return kExitOutput;
        }
        multiplex.label = Describe(*multiplexAddress);
        // One block of the chain brings outputOversampling composite values per value.
        multiplexSink.Begin(flowing ? processor.latencySums.multiplex : 0,
                            static_cast<std::size_t>(2 * maxBlockFrames * perValue + 2));
    } else if (multiplexFile) {
        multiplexFile->Start(processor, console);
    }

    // The clock that paces the run: the capture card's, else the programme device's, else the
    // multiplex device's. Any other output device on another clock is drift-corrected.
    const AudioDevice* pacer = capture            ? capture.get()
                               : programme.device ? programme.device.get()
                                                  : multiplex.device.get();
    for (Playback* playback : {&programme, &multiplex}) {
        if (!playback->device || playback->device.get() == pacer ||
            playback->device->ClockName() == pacer->ClockName()) {
            continue;
        }
#if QUORVANE_HAVE_ZITA_RESAMPLER
        const int frames = playback == &multiplex ? maxBlockFrames * perValue : maxBlockFrames;
        playback->corrector = std::make_unique<DriftCorrector>(*playback->device, frames + 1);
        std::fprintf(console, "%s runs on another clock (%s) than %s: its drift is corrected\n",
                     playback->label.c_str(), playback->device->ClockName().c_str(),
                     pacer->Name().c_str());
#else
        std::fprintf(console,
                     "Error: %s and %s run on different clocks, and this build has no drift "
                     "resampler (libzita-resampler-dev)\n",
                     playback->label.c_str(), pacer->Name().c_str());
        return kExitOutput;
#endif
    }

    // What the console states at start: the processing delay and the device buffering.
    const double processingMs = 1000.0 * static_cast<double>(delay / 2) / sampleRate;
    double deviceMs = 0.0;
    if (capture) {
        deviceMs += 1000.0 * capture->PeriodFrames() / capture->Rate();
    }
    // A capture paces the run and the playback keeps the middle of its buffer; a file or a
    // stream is read as fast as the playback takes it, which then holds its whole buffer.
    auto buffered = [&](const AudioDevice& d) {
        return 1000.0 * (capture ? d.BufferFrames() / 2 : d.BufferFrames()) / d.Rate();
    };
    if (programme.device) {
        deviceMs += buffered(*programme.device);
    }
    std::fprintf(console,
                 "End-to-end delay: %.1f ms (processing %.1f ms, device buffering %.1f ms)\n",
                 processingMs + deviceMs, processingMs, deviceMs);
    if (capture) {
        std::fprintf(console, "Capture from %s at %u Hz, periods of %d frames, %d buffered\n",
                     capture->Name().c_str(), capture->Rate(), capture->PeriodFrames(),
                     capture->BufferFrames());
    }
    if (multiplex.device) {
        std::fprintf(console, "Multiplex on %s at %u Hz, %.1f ms buffered\n",
                     multiplex.label.c_str(), multiplex.device->Rate(),
                     buffered(*multiplex.device));
    }
    if (job.report) {
        job.report->StartAudio(rate, processor.fmActive && !processor.directOutputOn);
        job.report->latencyValues = delay;
    }
    std::fflush(console);
    // Log lines, silence alarm, running report and watchdog as in a file run; a device runs
    // at its own pace, so they follow the wall clock, not the programme.
    std::optional<RunMonitor> monitor;
    if (job.monitor != nullptr && job.board != nullptr) {
        MonitorOptions options = *job.monitor;
        if (::isatty(::fileno(console)) == 1) {
            options.logIntervalSeconds = 0.0; // a terminal keeps the console as it is
        }
        monitor.emplace(*job.board, options, sampleRate, console, job.report, job.notifier);
    }

    const bool anyPlayback = programme.device || multiplex.device;
    // A capture has stalled when a quarter of the smallest playback buffer has passed without
    // a frame (at most 250 ms, at least three capture periods): long before any device runs
    // dry, and long enough that a busy machine's late period is no stall.
    int captureWaitMs = 250;
    for (const Playback* playback : {&programme, &multiplex}) {
        if (playback->device) {
            const AudioDevice& d = *playback->device;
            captureWaitMs = std::min(captureWaitMs, static_cast<int>(250LL * d.BufferFrames() /
                                                                     static_cast<int>(d.Rate())));
        }
    }
    if (capture) {
        captureWaitMs = std::max(captureWaitMs, 3000 * capture->PeriodFrames() /
                                                    static_cast<int>(capture->Rate()));
    }
    // A stall shows within a period: the devices keep half their buffer, far more.
    const int waitMs = std::max(1, static_cast<int>(std::lround(1000.0 * periodSeconds)));
    std::vector<std::int16_t> in(static_cast<std::size_t>(2 * maxBlockFrames) + 2);
    std::vector<float> block(in.size());
    std::vector<std::int16_t> out(in.size() + 2);
    std::size_t outPending = 0; // an odd value from the last block, waiting for its partner
    DitherSource dither;
    std::int64_t processed = 0;
    // A stated size ends the audio, unless it is a streaming writer's placeholder.
    const bool sized =
        header.audioBytes && *header.audioBytes != 0 && *header.audioBytes < 0xFFFFFFF0u;
    std::int64_t remaining = sized ? static_cast<std::int64_t>(*header.audioBytes / 2) : INT64_MAX;
    bool replay = reader && !header.isWave;
    bool stalled = false;
    // A capture device takes a moment to deliver its first period: until it has, or for a
    // second, its silence is no stall.
    bool captureFlowing = false;
    const auto started = std::chrono::steady_clock::now();
    std::int64_t inputXruns = 0;
    int code = kExitDone;
    // Delay compensation as in the file run: the chain's first outputs, as many as its
    // latency, are its own; a reload that changes the latency moves that count.
    std::int64_t skip = delay;
    std::int64_t emitted = 0; // values of the input's time handed to the output
    bool refreshDue = false;  // settings loaded: the next value runs the chain's refresh path
    int latencyBefore = 0;
    int inputPeaks[2] = {0, 0};
    int outputPeaks[2] = {0, 0};
    std::int64_t outputValues = 0; // values the outputs got, for their channel
    bool readyTold = false;
    const double valuesPerSecond = 2.0 * static_cast<double>(sampleRate);
    auto nextSnapshot = started;
    auto devicesXruns = [&] {
        std::int64_t total = 0;
        for (const AudioDevice* d :
             {capture.get(), programme.device.get(), multiplex.device.get()}) {
            total += d != nullptr ? d->Xruns() : 0;
        }
        return total;
    };

    while (stopSignal == 0) {
        // About ten snapshots a second by the wall clock, and the monitor's tick: a stalled
        // input still answers with its xruns and its silence.
        if (job.live != nullptr || monitor) {
            const auto now = std::chrono::steady_clock::now();
            const double elapsed = std::chrono::duration<double>(now - started).count();
            if (now >= nextSnapshot) {
                nextSnapshot = now + std::chrono::milliseconds(100);
                RunStatus figures;
                for (std::size_t c = 0; c < 2; ++c) {
                    figures.inputPeakDbfs[c] = PeakDbfs(inputPeaks[c]);
                    figures.outputPeakDbfs[c] = PeakDbfs(outputPeaks[c]);
                    inputPeaks[c] = 0;
                    outputPeaks[c] = 0;
                }
                figures.live = true;
                figures.xruns = devicesXruns();
                figures.uptimeSeconds = elapsed;
                figures.processedSeconds = static_cast<double>(processed) / valuesPerSecond;
                if (monitor) {
                    monitor->AddFigures(figures);
                }
                if (job.live != nullptr) {
                    job.live->Publish(processor, figures);
                } else {
                    job.board->Publish(figures);
                }
            }
            if (monitor) {
                monitor->Tick(std::llround(elapsed * valuesPerSecond) & ~std::int64_t{1});
            }
        }
        // Changes made while running are taken between device periods, on a left value; a
        // control thread holding the queue only delays them by a period.
        if (job.live != nullptr && job.live->Waiting() && (processed & 1) == 0) {
            if (!refreshDue) {
                latencyBefore = processor.Latency();
            }
            refreshDue = job.live->Apply(processor) || refreshDue;
        }
        int count = 0; // values in this block
        bool ended = false;
        if (capture) {
            const int frames = capture->Read(in.data(), periodFrames, captureWaitMs);
            count = 2 * frames;
            ReportXruns(console, Describe(*inputAddress) + " (capture)", *capture, inputXruns);
        } else {
            const int most = static_cast<int>(std::min<std::int64_t>(2 * periodFrames, remaining));
            while (count < most) {
                if (reader->BufferedValues() == 0 && !reader->Ended() && !replay) {
                    if (count > 0) {
                        break; // what has come goes on now
                    }
                    pollfd ready{inputFd, POLLIN, 0};
                    const int polled = ::poll(&ready, 1, anyPlayback ? waitMs : 200);
                    if (polled <= 0) {
                        break;
                    }
                }
                std::int16_t value;
                if (!reader->Read(value, replay)) {
                    ended = true;
                    break;
                }
                replay = false;
                in[static_cast<std::size_t>(count++)] = value;
            }
            remaining -= count;
            if (remaining <= 0) {
                ended = true;
            }
            if (reader->Failed()) {
                std::fprintf(console, "Error reading file %s: %s\n", job.inputName.c_str(),
                             std::strerror(reader->Error()));
                code = kExitInput;
                break;
            }
        }
        if (capture && count > 0) {
            captureFlowing = true;
        }
        if (count == 0 && capture && !captureFlowing &&
            std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
            continue;
        }
        if (count == 0 && !ended) {
            // Nothing came in time. An output device must not run dry: below the middle of
            // its buffer it is topped up with silence through the chain, so the multiplex
            // keeps its pilot and RDS. Only whole frames: the chain's channels stay in step.
            int deficit = 0; // input frames of silence that bring every device to its middle
            for (Playback* playback : {&programme, &multiplex}) {
                if (playback->device) {
                    const AudioDevice& d = *playback->device;
                    const int missing = d.BufferFrames() / 2 - playback->device->Fill();
                    const double perFrame = static_cast<double>(d.Rate()) / sampleRate;
                    deficit = std::max(deficit, static_cast<int>(missing / perFrame));
                }
            }
            if (deficit < periodFrames / 2 || (processed & 1) != 0) {
                continue;
            }
            if (!stalled) {
                std::fputs("Input stalled: the outputs go on with silence\n", console);
                std::fflush(console);
                stalled = true;
            }
            count = 2 * std::min(deficit, maxBlockFrames);
            std::fill(in.begin(), in.begin() + count, std::int16_t{0});
        } else if (count > 0 && stalled) {
            stalled = false;
            std::fputs("Input resumed\n", console);
        }

        if (job.report && count > 0) {
            job.report->AddInput(in.data(), static_cast<std::size_t>(count));
        }
        if (monitor && count > 0) {
            monitor->Input(in.data(), static_cast<std::size_t>(count));
        }
        TrackPeaks(inputPeaks, in.data(), static_cast<std::size_t>(count), processed);
        for (int i = 0; i < count; ++i) {
            block[static_cast<std::size_t>(i)] = in[static_cast<std::size_t>(i)];
        }
        processor.ProcessRun(block.data(), count, sampleRate, refreshDue);
        std::size_t made = outPending;
        if (refreshDue && count > 0) {
            refreshDue = false;
            // A new latency moves the chain's output in time: what it repeats is dropped,
            // what it skips is given as silence, so the output stays lined up with the input.
            const int shift = processor.Latency() - latencyBefore;
            if (shift > 0) {
                skip += shift;
            } else if (shift < 0) {
                const std::size_t room = made + static_cast<std::size_t>(count - shift) + 2;
                if (out.size() < room) {
                    out.resize(room); // once per such reload, never per value
                }
                for (int k = 0; k < -shift; ++k) {
                    out[made++] = ConvertToPcm16(0.0f, dither.Next());
                }
                emitted -= shift;
            }
        }
        const int first = static_cast<int>(std::min<std::int64_t>(skip, count));
        skip -= first;
        emitted += count - first;
        processed += count;
        for (int i = first; i < count; ++i) {
            out[made++] = ConvertToPcm16(block[static_cast<std::size_t>(i)] * keys.normalVolume,
                                         dither.Next());
        }
        if (job.report && made > outPending) {
            job.report->AddOutput(out.data() + outPending, made - outPending);
        }
        TrackPeaks(outputPeaks, out.data() + outPending, made - outPending, outputValues);
        outputValues += static_cast<std::int64_t>(made - outPending);
        if (writer) {
            for (std::size_t i = outPending; i < made; ++i) {
                writer->Write(out[i]);
            }
            outPending = 0;
            // A paced input is passed on as it arrives.
            if (capture || reader->BufferedValues() == 0) {
                writer->Flush();
            }
            if (writer->Failed()) {
                std::fprintf(console, "Error writing file %s: %s\n", job.outputName.c_str(),
                             std::strerror(writer->Error()));
                code = kExitOutput;
                break;
            }
        } else {
            const int frames = static_cast<int>(made / 2);
            if (programme.device && !programme.Write(out.data(), frames, 1000)) {
                std::fprintf(console, "Error writing file %s: the device failed\n",
                             job.outputName.c_str());
                code = kExitOutput;
                break;
            }
            outPending = made - 2 * static_cast<std::size_t>(frames);
            if (outPending != 0) {
                out[0] = out[made - 1];
            }
        }
        if (multiplex.device) {
            if (!multiplex.Write(multiplexSink.Data(), multiplexSink.Frames(), 1000)) {
                std::fprintf(console, "Error writing file %s: the device failed\n",
                             multiplex.label.c_str());
                code = kExitOutput;
                break;
            }
            multiplexSink.Consumed();
        } else if (multiplexFile && multiplexFile->Failed()) {
            std::fprintf(console, "Error writing file %s: %s\n", multiplexFile->Name().c_str(),
                         std::strerror(multiplexFile->Error()));
            code = kExitOutput;
            break;
        }
        for (Playback* playback : {&programme, &multiplex}) {
            if (playback->device) {
                ReportXruns(console, playback->label + " (playback)", *playback->device,
                            playback->xrunsReported);
            }
        }
        // Ready once the first audio has gone out to every output.
        if (!readyTold && count > 0 && job.notifier != nullptr) {
            job.notifier->Ready("processing " + job.inputName);
            readyTold = true;
        }
        if (ended) {
            break;
        }
    }

    // A file or stream input that ended is drained as in the file run: the output is as long
    // as the input. An interrupted run closes what it has.
    if (stopSignal == 0 && code == kExitDone && reader) {
        // Silence through the chain, a block at a time, so the devices take it as it comes;
        // `kept` values of it are the input's last moments, the rest only fills the chain.
        auto drain = [&](std::int64_t values, bool kept, bool refresh = true) {
            const auto most = static_cast<std::int64_t>(2 * maxBlockFrames);
            while (values > 0 && !programme.failed && !multiplex.failed) {
                const int n = static_cast<int>(std::min(values, most));
                values -= n;
                std::size_t made = outPending;
                for (int i = 0; i < n; ++i) {
                    float silence = 0.0f;
                    if (refresh) {
                        processor.ProcessSampleRefreshed(silence, sampleRate);
                    } else {
                        processor.ProcessSample(silence, sampleRate, false);
                    }
                    if (kept) {
                        out[made++] = ConvertToPcm16(silence * keys.normalVolume, dither.Next());
                    }
                }
                if (writer) {
                    for (std::size_t i = outPending; i < made; ++i) {
                        writer->Write(out[i]);
                    }
                    outPending = 0;
                } else if (programme.device) {
                    const int frames = static_cast<int>(made / 2);
                    programme.Write(out.data(), frames, 1000);
                    outPending = made - 2 * static_cast<std::size_t>(frames);
                    if (outPending != 0) {
                        out[0] = out[made - 1];
                    }
                }
                if (multiplex.device) {
                    multiplex.Write(multiplexSink.Data(), multiplexSink.Frames(), 1000);
                    multiplexSink.Consumed();
                }
            }
        };
        const std::int64_t inputValues = processed;
        drain(skip, false);
        drain(std::max<std::int64_t>(processed - emitted, 0), true);
        // The composite comes later than the programme: the chain runs on until the multiplex
        // device has every moment of the input too, as a multiplex file gets them.
        if (multiplex.device && processor.fmActive && processor.directOutputOn) {
            const std::int64_t wanted = inputValues * perValue;
            while (multiplexSink.Emitted() < wanted && !multiplex.failed) {
                const std::int64_t missing =
                    (wanted - multiplexSink.Emitted() + perValue - 1) / perValue;
                drain(std::min<std::int64_t>(missing + (missing & 1), 2 * maxBlockFrames), false,
                      false);
            }
        }
    }
    processor.transmitter.sink = nullptr;
    if (multiplex.device) {
        multiplex.device->Close();
    }
    if (programme.device) {
        programme.device->Close();
    }
    if (capture) {
        capture->Close();
    }
    if (writer && !writer->Flush() && code == kExitDone) {
        std::fprintf(console, "Error writing file %s: %s\n", job.outputName.c_str(),
                     std::strerror(writer->Error()));
        code = kExitOutput;
    }
    writer.reset();
    if (multiplexFile) {
        if (code == kExitDone && !multiplexFile->Finish(processor, sampleRate, console)) {
            code = kExitOutput;
        } else if (code != kExitDone) {
            multiplexFile->Discard();
        }
    }
    if (code == kExitDone) {
        // A recording from a live run is kept when the run is stopped.
        if (!outputAddress && job.outputName != "-" && !outputFile.Commit()) {
            std::fprintf(console, "Error writing file %s: %s\n", job.outputName.c_str(),
                         std::strerror(errno));
            code = kExitOutput;
        }
    } else {
        outputFile.Discard();
    }
    if (inputFd >= 0 && inputFd != STDIN_FILENO) {
        ::close(inputFd);
    }
    if (monitor) {
        monitor->Stop(); // its last log line and running report before the final one
    }
    if (job.report) {
        job.report->StopClock();
    }
    if (stopSignal != 0) {
        std::fprintf(console, "Stopped by signal %d; every output closed\n",
                     static_cast<int>(stopSignal));
    }
    return ExitFor(code);
}

} // namespace quorvane
