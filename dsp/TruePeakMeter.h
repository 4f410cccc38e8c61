#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvane {

// The meter's interpolation kernel alone, for its test and benchmark: the largest magnitude
// of the points that `factor` (4 or 2) puts between the values x[0 .. count), each point the
// sum of its phase's taps times the values before it, which x[-24 / factor .. -1] supply.
// InterpolatedPeak runs as the meter does (eight points at a time where the processor has
// AVX), InterpolatedPeakFourFloat four at a time on the build's vector path, and the
// reference point by point; each point's sum is taken in the same order, so all three agree
// bit for bit. Any other factor: 0.
namespace true_peak_detail {
float InterpolatedPeak(int factor, const float* x, int count);
float InterpolatedPeakFourFloat(int factor, const float* x, int count);
float InterpolatedPeakReference(int factor, const float* x, int count);
} // namespace true_peak_detail

// The true peak of a stream of 16-bit values as ITU-R BS.1770-4 defines it: the largest
// magnitude of the signal interpolated to a higher rate, here by a 49-tap Hann-windowed sinc.
// Below 96 kHz the interpolation is fourfold, below 192 kHz twofold, and above that the
// samples are dense enough to be their own peak, as the loudness library the figures are
// held against does it. Built to replace that library's true-peak measurement in the run
// report, which cost as much CPU as the whole chain: this one is a few dozen multiply-adds
// per value, four points at a time.
//
// Interleaved input of `channels` (1 or 2) channels; the peak is the largest over all of
// them, on the full-scale 1.0 scale (32768 = 1). No allocation after construction; one
// thread at a time.
class TruePeakMeter {
public:
    static constexpr int kTaps = 49;
    static constexpr int kMaxFactor = 4;
    static constexpr int kMaxTapsPerPhase = (kTaps + 1) / 2; // twofold: 25 per phase

    TruePeakMeter(int channels, unsigned long sampleRate);

    void Add(const std::int16_t* values, std::size_t count);

    // Largest interpolated magnitude so far (at least the largest sample magnitude).
    double Peak() const;

    // Points interpolated per input value at this rate (4, 2 or 1).
    int Factor() const { return factor; }

    // The interpolation filter for `factor` points per value: the weight of the value `tap`
    // steps back for the point `phase` / factor of a step after the newest but 24 / factor.
    static float Coefficient(int factor, int phase, int tap);

private:
    static constexpr int kBlock = 512; // values per channel filtered at once

    struct Channel {
        // The previous kMaxTapsPerPhase - 1 values, then the values waiting to be filtered.
        alignas(16) std::array<float, kMaxTapsPerPhase - 1 + kBlock> line{};
        int waiting = 0;   // values after the history
        float peak = 0.0f; // largest interpolated magnitude
    };

    // Interpolates the waiting values of a channel and keeps the last ones as history.
    template <int Factor> void Filter(Channel& channel) const;
    void FilterWaiting(Channel& channel) const;

    std::array<Channel, 2> channelState;
    int channelCount;
    int factor;
    int nextChannel = 0; // channel of the next interleaved value
};

} // namespace quorvane
