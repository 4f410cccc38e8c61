#pragma once

#include "dsp/GatedLoudness.h"
#include "dsp/TruePeakMeter.h"
#include "frontend/MultiplexMeter.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Loudness and peak figures of one 16-bit stereo stream, as broadcasters are judged by them:
// integrated loudness and loudness range (EBU R128 / ITU-R BS.1770), true peak and sample
// peak, and the count of values that reached the 16-bit limits.

namespace quorvane {

struct LoudnessFigures {
    double integratedLufs = 0.0;  // -infinity when nothing passed the gates (silence)
    double loudnessRangeLu = 0.0; // LU
    double truePeakDbtp = 0.0;    // dB relative to full scale, 4x oversampled; -infinity: silence
    double samplePeakDbfs = 0.0;  // dB relative to full scale; -infinity: digital silence
    std::int64_t values = 0;      // values measured
    std::int64_t valuesAtLimits = 0; // values of -32768 or 32767
};

// The measurement itself, on the caller's thread. Interleaved left, right; a piece may end
// between the two values of a frame. The measurements are the project's own
// (dsp/GatedLoudness.h, dsp/TruePeakMeter.h), held by the tests to libebur128's figures: they
// cost a fraction of the library's, so the report adds little to a run.
class LoudnessMeter {
public:
    explicit LoudnessMeter(unsigned long sampleRate);
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    void Add(const std::int16_t* values, std::size_t count);
    // The figures so far. Hands the value still gathered to the measurement first.
    LoudnessFigures Figures();
    // Loudness of the last 3 s (EBU R128 short-term), LUFS; -infinity before 3 s or in
    // silence.
    double ShortTermLufs();

private:
    GatedLoudness loudness;
    TruePeakMeter truePeak;
    std::vector<std::int16_t> frame; // a left value waiting for its right one
    std::int64_t values = 0;
    std::int64_t valuesAtLimits = 0;
};

// The measurement of a stream on threads of its own, so that measuring costs the processing
// thread only a copy of each value. One meter thread keeps up with the fastest chain (the
// structure allows more, each with its share). The values travel in
// blocks through one bounded ring with a single producer; each meter thread reads every
// block and counts its own progress, and a producer that runs a whole ring ahead of the
// slowest waits for it, so no value is ever dropped. Add and Finish belong to one thread (the
// producer); the meter threads are always joined, by Finish or by the destructor.
class MeterThread {
public:
    enum class Scope {
        Loudness,             // loudness and peaks
        LoudnessAndMultiplex, // and the left values as an FM multiplex composite (the
                              // transmitter puts the same composite on both channels)
        MultiplexOnly,        // the composite alone, on one meter thread
    };

    explicit MeterThread(unsigned long sampleRate, Scope scope = Scope::Loudness);
    ~MeterThread();
    MeterThread(const MeterThread&) = delete;
    MeterThread& operator=(const MeterThread&) = delete;

    void Add(std::int16_t value) {
        current[fill] = value;
        if (++fill == kBlockValues) {
            Publish();
        }
    }
    // The same for a run of values: one copy per block instead of a call per value.
    void Add(const std::int16_t* values, std::size_t count);

    // Hands over what is left, waits until all of it is measured and returns the figures
    // (defaults without loudness). Further calls return the same figures.
    LoudnessFigures Finish();
    // After Finish: the composite's figures, when measured.
    std::optional<MultiplexFigures> Multiplex() const;

    // The figures so far, as the meter threads last published them (a few times a second
    // of audio): integrated loudness, range, peaks, with the short-term loudness and, when
    // measured, the composite's power over the last 60 s. For any thread. Running waits for
    // the meter thread while it publishes (a copy of a few numbers); TryRunning never waits
    // and leaves `into` as it was, returning false, then.
    struct RunningFigures {
        LoudnessFigures loudness;
        double shortTermLufs = -INFINITY;
        std::optional<MultiplexFigures> multiplex;
        double recentMpxPowerDbr = -INFINITY; // the last 60 s, dBr
    };
    RunningFigures Running() const;
    bool TryRunning(RunningFigures& into) const;

private:
    static constexpr std::size_t kBlockValues = 8192; // about 93 ms of stereo audio
    static constexpr std::uint64_t kBlocks = 32;      // blocks in flight at most
    // The meters are woken once per this many blocks: each wake-up is a system call, and
    // the meters outrun the chain, so they would otherwise sleep and wake at every block.
    static constexpr std::uint64_t kWakeEvery = 8;
    static constexpr std::uint64_t kEnded = std::uint64_t{1} << 63; // in `published`
    static constexpr int kMeters = 1;

    struct Block {
        std::int16_t values[kBlockValues];
        std::size_t count;
    };

    // One meter thread's share; on cache lines of its own, since each count is written by
    // its thread after every block.
    struct alignas(64) Meter {
        std::unique_ptr<LoudnessMeter> meter;      // null: no loudness share
        std::unique_ptr<MultiplexMeter> multiplex; // the loudness share's, when asked for
        std::atomic<std::uint64_t> measured{0};    // blocks this thread has finished with
        std::thread thread;                        // not started for a share the scope leaves out
        mutable std::mutex runningLock;            // guards the three below
        LoudnessFigures running;                   // this share's figures so far
        double shortTermLufs = -INFINITY;          // the loudness share's
        std::optional<MultiplexFigures> multiplexRunning;
        double recentMpxPowerDbr = -INFINITY;
    };

    void Publish();
    void Measure(Meter& meter);
    void PublishRunning(Meter& meter);
    RunningFigures Combine() const; // with the runningLock held
    // Blocks between two publications of the running figures: about 0.4 s of stereo audio.
    static constexpr std::uint64_t kRunningEvery = 4;

    std::unique_ptr<Block[]> blocks;                     // the ring, kBlocks entries
    std::int16_t* current;                               // values of the block being filled
    std::size_t fill = 0;                                // values in it
    std::uint64_t handedOver = 0;                        // producer's count of published blocks
    alignas(64) std::atomic<std::uint64_t> published{0}; // blocks ready; kEnded once it ends
    std::array<Meter, kMeters> meters;
    bool finished = false;
    LoudnessFigures figures;
};

} // namespace quorvane
