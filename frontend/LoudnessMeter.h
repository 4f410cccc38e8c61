#pragma once

#include "frontend/MultiplexMeter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

// Loudness and peak figures of one 16-bit stereo stream, as broadcasters are judged by them:
// integrated loudness and loudness range (EBU R128 / ITU-R BS.1770, measured by libebur128),
// true peak and sample peak, and the count of values that reached the 16-bit limits.

namespace quorvane {

struct LoudnessFigures {
    double integratedLufs = 0.0;  // -infinity when nothing passed the gates (silence)
    double loudnessRangeLu = 0.0; // LU
    double truePeakDbtp = 0.0;    // dB relative to full scale, 4x oversampled; -infinity: silence
    double samplePeakDbfs = 0.0;  // dB relative to full scale; -infinity: digital silence
    std::int64_t values = 0;      // values measured
    std::int64_t valuesAtLimits = 0; // values of -32768 or 32767
};

// The measurement itself, on the caller's thread. Interleaved left, right; a value left
// over from an odd-sized piece waits for its partner.
class LoudnessMeter {
public:
    explicit LoudnessMeter(unsigned long sampleRate);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    void Add(const std::int16_t* values, std::size_t count);
    LoudnessFigures Figures() const;

private:
    struct Measurement; // the libebur128 state
    std::unique_ptr<Measurement> measurement;
    std::int16_t pendingLeft = 0;
    bool hasPending = false;
    std::int64_t values = 0;
    std::int64_t valuesAtLimits = 0;
};

// A LoudnessMeter on a thread of its own, so that measuring costs the processing thread only
// a copy of each value. The values travel in blocks through a bounded single-producer,
// single-consumer ring; a producer that runs a whole ring ahead waits for the meter, so no
// value is ever dropped. Add and Finish belong to one thread (the producer); the meter thread
// is always joined, by Finish or by the destructor.
class MeterThread {
public:
    // With multiplex, the left values are also measured as an FM multiplex composite (the
    // transmitter puts the same composite on both channels).
    explicit MeterThread(unsigned long sampleRate, bool multiplex = false);
    ~MeterThread();
    MeterThread(const MeterThread&) = delete;
    MeterThread& operator=(const MeterThread&) = delete;

    void Add(std::int16_t value) {
        current[fill] = value;
        if (++fill == kBlockValues) {
            Publish();
        }
    }

    // Hands over what is left, waits until all of it is measured and returns the figures.
    // Further calls return the same figures.
    LoudnessFigures Finish();
    // After Finish: the composite's figures, when measured.
    std::optional<MultiplexFigures> Multiplex() const;

private:
    static constexpr std::size_t kBlockValues = 8192;               // about 93 ms of stereo audio
    static constexpr std::uint64_t kBlocks = 32;                    // blocks in flight at most
    static constexpr std::uint64_t kEnded = std::uint64_t{1} << 63; // in `published`

    struct Block {
        std::int16_t values[kBlockValues];
        std::size_t count;
    };

    void Publish();
    void Measure();

    std::unique_ptr<Block[]> blocks;                // the ring, kBlocks entries
    std::int16_t* current;                          // values of the block being filled
    std::size_t fill = 0;                           // values in it
    std::uint64_t handedOver = 0;                   // producer's count of published blocks
    std::atomic<std::uint64_t> published{0};        // blocks ready, kEnded set once the stream ends
    std::atomic<std::uint64_t> measured{0};         // blocks the meter has finished with
    LoudnessMeter meter;                            // used only by the meter thread until joined
    std::unique_ptr<MultiplexMeter> multiplexMeter; // the same; null unless asked for
    bool finished = false;
    LoudnessFigures figures;
    std::thread worker; // last: starts once everything it reads exists
};

} // namespace quorvane
