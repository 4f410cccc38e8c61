#pragma once

#include "dsp/KWeighting.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

// Integrated loudness and loudness range of a 16-bit stereo stream, as ITU-R BS.1770-4 and
// EBU Tech 3342 define them: K-weighting (the head's +4 dB shelf and the revised low-frequency
// B curve, designed for the stream's rate from their analogue parameters), mean squares over
// 100 ms segments, 400 ms gating blocks every 100 ms for the integrated loudness (absolute gate
// -70 LUFS, relative gate -10 LU) and 3 s short-term blocks every second for the range
// (absolute gate -70 LUFS, relative gate -20 LU, 10th to 95th percentile).
//
// Blocks are kept in histograms of 0.01 LU bins that also sum each bin's energies, so memory
// stays constant however long a stream runs, the integrated figure is the exact mean of the
// blocks that pass the gates (only the bin at the relative gate is decided as a whole), and the
// range is resolved to 0.01 LU.
//
// Whole frames only (left, right); the run report's meter holds a lone left value back. No
// allocation after construction; one thread at a time.
class GatedLoudness {
public:
    explicit GatedLoudness(unsigned long sampleRate);

    void AddFrames(const std::int16_t* interleaved, std::size_t frames);

    // LUFS; -infinity when no block passed the gates (silence, or under 400 ms).
    double IntegratedLufs() const;
    // LU; 0 when fewer than two short-term blocks passed.
    double LoudnessRangeLu() const;
    // LUFS of the last 3 s (the short-term loudness, ungated); -infinity before 3 s have
    // passed or in digital silence.
    double ShortTermLufs() const;
    // Largest magnitude of each channel on the 1.0 scale (32768 = 1).
    double SamplePeak(int channel) const { return samplePeak[static_cast<std::size_t>(channel)]; }

private:
    using Biquad = KWeighting::Biquad;
    // Loudness -70 .. +30 LUFS in 0.01 LU bins; what lies under -70 never passes a gate.
    static constexpr double kLowestLufs = -70.0;
    static constexpr int kBinsPerLu = 100;
    static constexpr int kBins = 100 * kBinsPerLu;
    struct Histogram {
        std::vector<std::uint32_t> count = std::vector<std::uint32_t>(kBins, 0);
        std::vector<double> energy = std::vector<double>(kBins, 0.0);
        void Add(double blockEnergy);
    };

    void EndSegment();

    Biquad shelf;    // stage 1 of the K-weighting
    Biquad highpass; // stage 2
    // Direct form II state per channel: the two delayed values of each stage.
    std::array<std::array<double, 2>, 2> shelfState{};
    std::array<std::array<double, 2>, 2> highpassState{};

    std::size_t segmentFrames; // frames in 100 ms
    std::size_t segmentFill = 0;
    double segmentSum = 0.0;            // sum of both channels' weighted squares
    std::array<double, 30> segments{};  // the last 30 segment sums, a ring
    std::size_t segmentCount = 0;       // segments completed
    std::array<double, 2> samplePeak{}; // per channel
    Histogram momentary;                // 400 ms blocks
    Histogram shortTerm;                // 3 s blocks
};

} // namespace quorvane
