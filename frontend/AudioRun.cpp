#include "frontend/RunLoop.h"

#include "frontend/ConsoleReport.h"
#include "frontend/Dither.h"
#include "frontend/LiveSettings.h"
#include "frontend/MultiplexOutput.h"
#include "frontend/PcmStream.h"
#include "frontend/RunExit.h"
#include "frontend/RunMonitor.h"
#include "frontend/RunReport.h"
#include "frontend/ServiceNotifier.h"
#include "frontend/WavHeader.h"
#include "pipeline/Processor.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <vector>

namespace quorvane {
namespace {

// Silent values that settle every stage before the first input value.
constexpr int kPrerollPairs = 10000;

// Values go through the chain in batches, and the batch is then dithered and written in a loop
// of its own: the conversion's arithmetic overlaps instead of waiting on each call.
constexpr int kBatch = 1024; // divides 4096, so level-line points start a batch

// True when input is ready on fd within the 25 ms the output hold keeps (or fd is no stream
// that can pause).
bool ArrivesSoon(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 25) != 0;
}

// Reads up to `count` values; fewer when the input ends.
std::vector<std::int16_t> ReadAhead(PcmReader& reader, int count) {
    std::vector<std::int16_t> values;
    std::int16_t value;
    while (static_cast<int>(values.size()) < count && reader.Read(value)) {
        values.push_back(value);
    }
    return values;
}

std::vector<unsigned char> BytesOf(const std::vector<std::int16_t>& values, std::size_t from = 0) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = from; i < values.size(); ++i) {
        const auto bits = static_cast<std::uint16_t>(values[i]);
        bytes.push_back(static_cast<unsigned char>(bits & 0xFF));
        bytes.push_back(static_cast<unsigned char>(bits >> 8));
    }
    return bytes;
}

// "RI", the first two bytes of "RIFF", as one little-endian value.
constexpr std::int16_t kRiffValue = 'R' | ('I' << 8);

// The audio of the tracks in one input through the chain, delay-compensated: each track's
// output is exactly as long as its input and lined up with it.
class AudioRun {
public:
    AudioRun(Processor& chain, PcmReader& input, PcmWriter& output, ConsoleReport& console,
             float rate, std::int64_t latency, float refreshSpeed)
        : processor(chain), reader(input), writer(output), report(console), sampleRate(rate),
          screenRefreshSpeed(refreshSpeed), toSkip(latency), hold(rate),
          started(std::chrono::steady_clock::now()) {}

    // Processes values of the current track until it holds `limit` values or the input ends;
    // the values in `pending` come first. Returns true when the input ended.
    bool ProcessAudio(std::int64_t limit) {
        // The hot loops work on locals: the writer's byte stores could alias any member, which
        // would then be reloaded for every value.
        Processor& chain = processor;
        PcmReader& in = reader;
        PcmWriter& out = writer;
        DitherSource noise = dither;
        const float rate = sampleRate;
        bool handOutAgain = replay;
        std::int64_t done = processed;
        std::int64_t skip = toSkip;   // chain outputs still to drop: the delay, a longer latency
        std::int64_t given = emitted; // values of the track handed to the output so far
        ReloadCrossfade& held = hold;
        float batch[kBatch];
        std::int16_t measured[kBatch]; // the batch as read, then as written, for the run report
        RunReport* const meters = runReport;
        RunMonitor* const running = monitor;
        const bool levelLines = report.Terminal();
        bool inputEnded = false;
        if (done == 0 && !outputStartTold) {
            chain.ExpectOutputStart(skip);
            outputStartTold = true;
        }
        const bool watch = watchForTrack;
        bool candidateFound = false; // a value that may start a streamed track's header
        while (done < limit && !inputEnded && !candidateFound) {
            // Changes made while running are taken between batches, on a left value, and only
            // with output in the hold: a change of latency fades out what is held, and output
            // already handed out cannot fade any more.
            const bool changeNow =
                live != nullptr && held.Held() > 0 && (done & 1) == 0 && live->Waiting();
            // A paced stream that pauses gets the held output at once: what the hold keeps for
            // a crossfade never waits on the input, unless a change is about to fade it.
            if (!changeNow && held.Held() > 0 && pendingNext >= pending.size() &&
                in.BufferedValues() == 0 && !ArrivesSoon(in.Descriptor())) {
                dither = noise;
                held.Flush([this](float value) { WriteValue(value); });
                noise = dither;
            }
            bool refreshFirst = false;
            int latencyBefore = 0;
            if (changeNow) {
                latencyBefore = chain.Latency();
                refreshFirst = live->Apply(chain);
            }
            // Batches end on multiples of kBatch, whatever came before them.
            const int room =
                static_cast<int>(std::min<std::int64_t>(kBatch - done % kBatch, limit - done));
            int count = 0;
            while (pendingNext < pending.size() && count < room) {
                const std::int16_t value = pending[pendingNext];
                if (watch && value == kRiffValue && ((done + count) & 1) == 0 && !probedFirst) {
                    candidateFound = true;
                    break;
                }
                probedFirst = false;
                ++pendingNext;
                measured[count] = value;
                batch[count] = value;
                ++count;
            }
            while (!candidateFound && count < room) {
                if (!watch && !handOutAgain) {
                    // What the reader holds, in one copy; a value that may start a track
                    // header is looked for value by value below.
                    const int taken = in.TakeBuffered(measured + count, room - count);
                    for (int i = count; i < count + taken; ++i) {
                        batch[i] = measured[i];
                    }
                    count += taken;
                    if (count == room) {
                        break;
                    }
                }
                // What has arrived goes through now; a paced stream is not kept waiting for
                // the rest of the batch.
                if (count > 0 && in.BufferedValues() == 0) {
                    break;
                }
                std::int16_t sample;
                if (!in.Read(sample, handOutAgain)) {
                    inputEnded = true;
                    break;
                }
                handOutAgain = false;
                if (watch && sample == kRiffValue && ((done + count) & 1) == 0) {
                    pending.assign(1, sample);
                    pendingNext = 0;
                    candidateFound = true;
                    break;
                }
                measured[count] = sample;
                batch[count++] = sample;
            }
            if (meters) {
                meters->AddInput(measured, static_cast<std::size_t>(count));
            }
            if (live != nullptr) {
                TrackPeaks(inputPeaks, measured, count, done);
            }
            if (running != nullptr) {
                running->Input(measured, static_cast<std::size_t>(count));
            }
            chain.ProcessRun(batch, count, rate, refreshFirst);
            if (refreshFirst && count > 0 && chain.Latency() != latencyBefore) {
                // The new latency moves the chain's output in time: what it repeats is dropped,
                // what it skips is given as silence, and the crossfade hides the seam.
                held.LatencyChanged();
                const int shift = chain.Latency() - latencyBefore;
                if (shift > 0) {
                    skip += shift;
                } else {
                    dither = noise;
                    for (int k = 0; k < -shift; ++k) {
                        float leaving;
                        ++given;
                        if (held.ExchangeSilence(leaving)) {
                            WriteValue(leaving);
                        }
                    }
                    noise = dither;
                }
            }
            const int skipped = static_cast<int>(std::min<std::int64_t>(skip, count));
            skip -= skipped;
            given += count - skipped;
            float* const leaving = batch + skipped;
            const int empty = held.Delay(leaving, count - skipped);
            int written = 0;
            std::uint32_t noiseRun[kBatch];
            noise.NextRun(noiseRun, count - skipped - empty);
            for (int i = empty; i < count - skipped; ++i) {
                measured[written] = ConvertToPcm16(leaving[i], noiseRun[written]);
                ++written;
            }
            out.Write(measured, written);
            if (meters) {
                meters->AddOutput(measured, static_cast<std::size_t>(written));
            }
            if (live != nullptr) {
                TrackPeaks(outputPeaks, measured, written, outputParity);
                outputParity += written;
                // About ten snapshots a second at 44.1 kHz.
                if (((done + count) & (8 * kBatch - 1)) < count) {
                    RunStatus figures = Figures();
                    figures.processedSeconds =
                        static_cast<double>(earlierTracks + done + count) / (2.0 * rate);
                    if (running != nullptr) {
                        running->AddFigures(figures);
                    }
                    live->Publish(chain, figures);
                }
            }
            if (count > 0 && (done & 4095) == 0) {
                // Into a log the bars give way to the monitor's timestamped lines.
                if (levelLines && report.levelClock >= 1.0f) {
                    report.PrintLevelLine(earlierTracks + done);
                }
                report.levelClock += screenRefreshSpeed;
                if (running != nullptr) {
                    running->Tick(earlierTracks + done);
                }
            }
            done += count;
            if (out.Failed() || (multiplex != nullptr && multiplex->Failed())) {
                break;
            }
            if (candidateFound && !ProbeStreamedTrack(in)) {
                candidateFound = false; // audio after all: it is processed from `pending`
            }
        }
        dither = noise;
        replay = handOutAgain;
        processed = done;
        toSkip = skip;
        emitted = given;
        return inputEnded;
    }

    // Ends the track: brings the chain to `delay` inputs and collects every value still inside
    // it. The chain then holds silence, as after the pre-roll, so the next track lines up the
    // same way.
    void Drain() {
        // Silence brings the chain's content out (with at least the delay's worth of calls,
        // the outputs still to drop first) until the output is as long as the track.
        const std::int64_t n = processed;
        while (emitted < n) {
            float silence = 0.0f;
            processor.ProcessSampleRefreshed(silence, sampleRate);
            if (toSkip > 0) {
                --toSkip;
                continue;
            }
            float leaving;
            ++emitted;
            if (hold.Exchange(silence, leaving)) {
                WriteValue(leaving);
            }
        }
        hold.Flush([this](float value) { WriteValue(value); });
        earlierTracks += n;
        processed = 0;
        emitted = 0;
        toSkip = processor.Latency();
        outputStartTold = false;
        pending.clear();
        pendingNext = 0;
        probedFirst = false;
    }

    std::int64_t Total() const { return earlierTracks + processed; }

    // A header of a streamed track begins with "RI" at a frame boundary: the values from
    // `pendingNext` on (the first of them "RI") and those read after them decide. A streamed
    // track's start goes to nextTrack; anything else stays in `pending` as audio, its first
    // value marked as probed. Returns true for a track.
    bool ProbeStreamedTrack(PcmReader& in) {
        std::vector<std::int16_t> probe(pending.begin() + static_cast<std::ptrdiff_t>(pendingNext),
                                        pending.end());
        const int wanted = static_cast<int>(kStreamedTrackProbeBytes / 2);
        const std::vector<std::int16_t> more =
            ReadAhead(in, wanted - static_cast<int>(probe.size()));
        probe.insert(probe.end(), more.begin(), more.end());
        std::vector<unsigned char> bytes = BytesOf(probe);
        pendingNext = 0;
        if (static_cast<int>(probe.size()) >= wanted && IsStreamedTrackStart(bytes.data())) {
            pending.clear();
            nextTrack = std::move(bytes);
            return true;
        }
        pending = std::move(probe);
        probedFirst = true;
        return false;
    }

    std::vector<std::int16_t> pending;    // values read ahead that turned out to be audio
    bool watchForTrack = false;           // a streamed track may start inside the audio
    std::vector<unsigned char> nextTrack; // the start of the streamed track that ended this one
    bool replay = false;                  // hand the probed values of a raw input out again
    MultiplexOutput* multiplex = nullptr; // "--mpx-out": a failing one ends the run too
    RunReport* runReport = nullptr;       // measures what is read and written; null: no report
    LiveSettings* live = nullptr;         // changes made while running; null: none
    RunMonitor* monitor = nullptr;        // log lines, silence alarm, report; null: none

private:
    void WriteValue(float value) {
        const std::int16_t pcm = ConvertToPcm16(value, dither.Next());
        writer.Write(pcm);
        if (runReport) {
            runReport->AddOutput(&pcm, 1);
        }
        if (live != nullptr) {
            TrackPeaks(outputPeaks, &pcm, 1, outputParity++);
        }
    }

    // Largest |value| per channel; `first` is the stream position of values[0].
    static void TrackPeaks(int (&peaks)[2], const std::int16_t* values, int count,
                           std::int64_t first) {
        for (int c = 0; c < 2; ++c) {
            int peak = peaks[(first + c) & 1];
            for (int i = c; i < count; i += 2) {
                peak = std::max(peak, std::abs(static_cast<int>(values[i])));
            }
            peaks[(first + c) & 1] = peak;
        }
    }

    // The run loop's figures for a status snapshot; the levels restart with every snapshot.
    RunStatus Figures() {
        RunStatus figures;
        for (int c = 0; c < 2; ++c) {
            const auto level = [](int peak) {
                return peak > 0 ? 20.0 * std::log10(peak / 32767.0) : -INFINITY;
            };
            figures.inputPeakDbfs[static_cast<std::size_t>(c)] = level(inputPeaks[c]);
            figures.outputPeakDbfs[static_cast<std::size_t>(c)] = level(outputPeaks[c]);
            inputPeaks[c] = 0;
            outputPeaks[c] = 0;
        }
        figures.uptimeSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return figures;
    }

    Processor& processor;
    PcmReader& reader;
    PcmWriter& writer;
    ConsoleReport& report;
    DitherSource dither;
    float sampleRate;
    float screenRefreshSpeed;
    std::int64_t toSkip;      // chain outputs to drop before the next one is written
    std::int64_t emitted = 0; // values of the current track handed to the output
    ReloadCrossfade hold;     // the output's last 25 ms, for a crossfade
    std::chrono::steady_clock::time_point started;
    int inputPeaks[2] = {0, 0}; // largest |value| per channel since the last status
    int outputPeaks[2] = {0, 0};
    std::int64_t outputParity = 0;  // values written, for their channel
    std::int64_t processed = 0;     // values of the current track
    std::int64_t earlierTracks = 0; // values of the tracks before it
    std::size_t pendingNext = 0;
    bool outputStartTold = false; // the chain knows where this track's output starts
    bool probedFirst = false;     // pending's first value has been probed as a track start
};

// Copies the chunks after a track's audio unchanged, starting with the one whose header is
// given, for as long as chunk headers with known identifiers follow one another. Returns the
// 12-byte header of a further track when one follows them; otherwise whatever followed has
// been copied as far as it was read, and the caller copies the rest.
std::optional<std::vector<unsigned char>> CopyTrailingChunks(PcmReader& reader, PcmWriter& writer,
                                                             std::vector<unsigned char> header) {
    for (;;) {
        writer.WriteBytes(header.data(), header.size());
        const std::uint64_t values = (static_cast<std::uint64_t>(ChunkSize(header.data())) + 1) / 2;
        for (std::uint64_t i = 0; i < values; ++i) {
            std::int16_t value;
            if (!reader.Read(value)) {
                return std::nullopt;
            }
            writer.Write(value);
        }
        std::vector<std::int16_t> ahead = ReadAhead(reader, 4);
        header = BytesOf(ahead);
        if (ahead.size() < 4) {
            break;
        }
        const Following next = ClassifyFollowing(header.data());
        if (next == Following::chunk) {
            continue;
        }
        if (next == Following::fileHead) {
            const std::vector<std::int16_t> more = ReadAhead(reader, 2);
            ahead.insert(ahead.end(), more.begin(), more.end());
            header = BytesOf(ahead);
            if (ahead.size() == 6 && IsTrackHeader(header.data())) {
                return header;
            }
        }
        break;
    }
    writer.WriteBytes(header.data(), header.size());
    return std::nullopt;
}

} // namespace

namespace {

int ProcessTracks(Processor& processor, const StreamJob& job, std::FILE* console, int& outputFd,
                  ChunkLines& chunkLines) {
    outputFd = -1;
    PcmReader reader(job.inputFd);
    InputHeader header = ScanInputHeader(reader, console, job.inputName, &chunkLines);
    if (reader.Failed()) {
        return Fail(console, job.report, kExitInput, "Error reading file %s: %s",
                    job.inputName.c_str(), std::strerror(reader.Error()));
    }
    if (!header.error.empty()) {
        return Fail(console, job.report, kExitInput, "Error: %s", header.error.c_str());
    }

    outputFd = job.openOutput();
    if (outputFd < 0) {
        return kExitOutput;
    }
    MultiplexOutput* multiplex = job.multiplex;
    if (multiplex != nullptr && !multiplex->Open(processor, console)) {
        return KeepForReport(job.report, kExitOutput, multiplex->Message());
    }
    PcmWriter writer(outputFd);
    // A paced stream passes through as it arrives.
    reader.FlushBeforeWaiting(&writer);
    writer.WriteBytes(header.copiedBytes.data(), header.copiedBytes.size());

    const float sampleRate = header.sampleRate;
    const std::int64_t delay = SettleChain(processor, sampleRate, console);
    if (multiplex != nullptr) {
        multiplex->Start(processor, console);
        if (job.report && multiplex->Flowing()) {
            multiplex->MeasureWith(job.report->StartMultiplex(
                static_cast<unsigned long>(std::lround(processor.rates.mpxSampleRate))));
        }
    }
    if (job.report) {
        // With the FM transmitter on, the composite is on the output unless it goes to the
        // multiplex output.
        job.report->StartAudio(static_cast<unsigned long>(sampleRate),
                               processor.fmActive && !processor.directOutputOn);
        job.report->latencyValues = delay;
    }

    // Counts are 64-bit: neither files nor pipes have a size limit.
    const std::int64_t inputLength =
        job.inputFileSize ? static_cast<std::int64_t>(*job.inputFileSize / 2) : 0;
    ConsoleReport report(console, processor);
    if (report.Terminal()) {
        report.PrintLevelHeader(inputLength);
    }
    std::optional<RunMonitor> monitor;
    if (job.monitor != nullptr) {
        MonitorOptions options = *job.monitor;
        if (report.Terminal()) {
            options.logIntervalSeconds = 0.0; // the level display is the terminal's
        }
        monitor.emplace(*job.board, options, sampleRate, console, job.report, job.notifier);
    }
    if (job.notifier != nullptr) {
        job.notifier->Ready("processing " + job.inputName);
    }

    AudioRun run(processor, reader, writer, report, sampleRate, delay, job.screenRefreshSpeed);
    run.replay = !header.isWave;
    run.multiplex = multiplex;
    run.runReport = job.report;
    run.live = job.live;
    run.monitor = monitor ? &*monitor : nullptr;
    std::int64_t trackStart = 0; // values of the tracks before this one
    const StatedFormat firstFormat = header.format;
    int track = 1;
    for (;;) {
        // A stated size is not trusted blindly: streaming writers state placeholders, loggers
        // leave stale sizes. Once it has been processed, the next bytes decide what follows.
        const std::optional<std::uint64_t> stated = header.audioBytes;
        // A streaming writer on a pipe cannot give the length: its next track's header may
        // come at any frame.
        run.watchForTrack =
            header.isWave && stated && IsPlaceholderSize(*stated) && !job.inputFileSize;
        constexpr std::uint64_t kWhole = static_cast<std::uint64_t>(INT64_MAX);
        bool ended = run.ProcessAudio(
            stated ? static_cast<std::int64_t>(std::min(*stated / 2, kWhole)) : INT64_MAX);
        Following next = Following::audio;
        std::vector<unsigned char> between; // bytes after the audio that are not audio
        if (!ended && stated && !writer.Failed() && run.nextTrack.empty()) {
            // An odd size leaves its last byte and the pad byte as one value.
            const int padValues = (*stated & 1) != 0 ? 1 : 0;
            std::vector<std::int16_t> ahead = ReadAhead(reader, padValues + 4);
            between = BytesOf(ahead);
            if (static_cast<int>(ahead.size()) == padValues + 4) {
                next = ClassifyFollowing(between.data() + 2 * padValues);
            }
            if (next == Following::fileHead) {
                const std::vector<std::int16_t> more = ReadAhead(reader, 2);
                ahead.insert(ahead.end(), more.begin(), more.end());
                between = BytesOf(ahead);
                if (static_cast<int>(ahead.size()) != padValues + 6 ||
                    !IsTrackHeader(between.data() + 2 * padValues)) {
                    next = Following::audio;
                }
            }
            if (next == Following::audio) {
                run.pending = std::move(ahead);
                ended = run.ProcessAudio(INT64_MAX);
            }
        }
        std::size_t trackHeaderBytes = 12; // of the next track's start, already read
        if (!run.nextTrack.empty()) {
            // A streamed track's header inside the audio: it is the next track's, and no
            // byte of it is audio.
            next = Following::fileHead;
            between = std::move(run.nextTrack);
            run.nextTrack.clear();
            trackHeaderBytes = between.size();
        }
        if (reader.Failed()) {
            return Fail(console, job.report, kExitInput, "Error reading file %s: %s",
                        job.inputName.c_str(), std::strerror(reader.Error()));
        }
        if (writer.Failed()) {
            return Fail(console, job.report, kExitOutput, "Error writing file %s: %s",
                        job.outputName.c_str(), std::strerror(writer.Error()));
        }
        if (multiplex != nullptr) {
            if (multiplex->Failed()) {
                return Fail(console, job.report, kExitOutput, "Error writing file %s: %s",
                            multiplex->Name().c_str(), std::strerror(multiplex->Error()));
            }
            // The multiplex runs on through the drain; its moments are dropped as the main
            // output's are.
            multiplex->TrackEnded(processor, run.Total() - trackStart, delay);
            trackStart = run.Total();
        }
        run.Drain();
        if (next == Following::audio) {
            break;
        }
        std::vector<unsigned char> trackHeader;
        if (next == Following::chunk) {
            // Chunks after the audio (LIST, id3, ...) leave the program exactly as they came.
            const std::size_t padBytes = between.size() - 8;
            writer.WriteBytes(between.data(), padBytes);
            std::optional<std::vector<unsigned char>> following = CopyTrailingChunks(
                reader, writer,
                std::vector<unsigned char>(between.begin() + padBytes, between.end()));
            if (!following) {
                reader.CopyRemainder(writer);
                break;
            }
            trackHeader = std::move(*following);
        } else {
            const std::size_t padBytes = between.size() - trackHeaderBytes;
            writer.WriteBytes(between.data(), padBytes);
            trackHeader.assign(between.begin() + static_cast<std::ptrdiff_t>(padBytes),
                               between.end());
        }
        // A further track, as playout systems send them back to back: its header is copied like
        // the first one and its audio processed, in the same format or not at all.
        header = ScanTrackHeader(reader, console, job.inputName, trackHeader.data(),
                                 trackHeader.size(), &chunkLines);
        ++track;
        if (reader.Failed()) {
            return Fail(console, job.report, kExitInput, "Error reading file %s: %s",
                        job.inputName.c_str(), std::strerror(reader.Error()));
        }
        if (header.error.empty()) {
            header.error =
                FormatMismatch(firstFormat, header.format.stated ? header.format : firstFormat,
                               track, job.inputName);
        }
        if (!header.error.empty()) {
            return Fail(console, job.report, kExitInput, "Error: %s", header.error.c_str());
        }
        writer.WriteBytes(header.copiedBytes.data(), header.copiedBytes.size());
    }
    if (reader.Failed()) {
        return Fail(console, job.report, kExitInput, "Error reading file %s: %s",
                    job.inputName.c_str(), std::strerror(reader.Error()));
    }
    // An odd final byte is no value, but the output is as long as the input.
    if (const std::optional<unsigned char> last = reader.TrailingByte()) {
        writer.WriteBytes(&*last, 1);
    }
    if (!writer.Flush()) {
        return Fail(console, job.report, kExitOutput, "Error writing file %s: %s",
                    job.outputName.c_str(), std::strerror(writer.Error()));
    }
    if (multiplex != nullptr && !multiplex->Finish(processor, sampleRate, console)) {
        return KeepForReport(job.report, kExitOutput, multiplex->Message());
    }
    if (job.report) {
        job.report->StopClock();
        const FmTransmitterStage& transmitter = processor.transmitter;
        if (processor.fmActive && transmitter.powerControl.enabled) {
            job.report->mpxPowerUncontrolledDbr =
                transmitter.MultiplexPower().largestUncontrolledWindowDbr;
        }
    }
    if (report.Terminal()) {
        report.PrintLevelLine(run.Total());
    }
    return kExitDone;
}

} // namespace

std::int64_t SettleChain(Processor& processor, float sampleRate, std::FILE* console) {
    float primer = 0.0f;
    processor.ProcessSample(primer, sampleRate, true);
    processor.ProcessSample(primer, sampleRate, false);
    for (int i = 1; i < kPrerollPairs; ++i) {
        processor.ProcessSample(primer, sampleRate, false);
        processor.ProcessSample(primer, sampleRate, false);
    }
    const std::int64_t delay = processor.Latency();
    std::fprintf(console, "DELAY: %" PRId64 " samples (%" PRId64 " stereo samples)\n", delay,
                 delay / 2);
    return delay;
}

int ProcessStreams(Processor& processor, const StreamJob& job, std::FILE* console, int& outputFd) {
    ChunkLines chunkLines;
    const int code = ProcessTracks(processor, job, console, outputFd, chunkLines);
    chunkLines.PrintCount(console);
    return code;
}

} // namespace quorvane
