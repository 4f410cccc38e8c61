/*
 * Measures the loudness, loudness range and sample peak of interleaved 16-bit stereo. AddFrames
 * runs the values through two K-weighting filters and sums their squares into segments of a tenth
 * of a second. EndSegment puts each finished sum into a ring and forms overlapping blocks from the
 * newest ones, which go into two histograms by loudness. The result methods read only the
 * histograms or the ring, so they leave out the segment still being filled and can be called
 * between any two AddFrames calls.
 */
#include "dsp/GatedLoudness.h"

#include "dsp/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane {
namespace {

// The energy is the mean square of the left channel plus that of the right, with full scale at 1.
// An energy of 0.1 gives -10.691, and 0 gives minus infinity.
double Lufs(double energy) {
    return -0.691 + 10.0 * std::log10(energy);
}

} // namespace

// The segment length is rounded to the nearest frame: 11025 Hz gives 1103 frames. At least one
// frame is kept, since a segment of none would never let AddFrames advance.
GatedLoudness::GatedLoudness(unsigned long sampleRate)
    : segmentFrames(std::max<std::size_t>((sampleRate + 5) / 10, 1)) {
    const KWeighting weighting =
        KWeighting::Design(static_cast<double>(std::max<unsigned long>(sampleRate, 1)));
    shelf = weighting.shelf;
    highpass = weighting.highpass;
}

void GatedLoudness::Histogram::Add(double blockEnergy) {
    const double lufs = Lufs(blockEnergy);
    // Written as a negation so that a NaN is dropped too, before it can reach the cast to int
    // below.
    if (!(lufs > kLowestLufs)) {
        return; // under the absolute gate (or silence)
    }
    // Blocks louder than the range land in the top bin. The bin only decides the gating; the
    // unrounded energy is summed, so averages do not suffer from the bin width.
    const auto bin = std::min(static_cast<int>((lufs - kLowestLufs) * kBinsPerLu), kBins - 1);
    ++count[static_cast<std::size_t>(bin)];
    energy[static_cast<std::size_t>(bin)] += blockEnergy;
}

void GatedLoudness::AddFrames(const std::int16_t* values, std::size_t frames) {
    constexpr double kScale = 1.0 / 32768.0;
    // Both channels go through each step at once, one channel per lane: the same operations
    // in the same order as one channel alone, so the figures do not change, at half the
    // instructions of the recursions.
    using namespace simd;
    const Biquad& s = shelf;
    const Biquad& h = highpass;
    const Double2 sa1 = BroadcastDouble(s.a1), sa2 = BroadcastDouble(s.a2);
    const Double2 sb0 = BroadcastDouble(s.b0), sb1 = BroadcastDouble(s.b1);
    const Double2 sb2 = BroadcastDouble(s.b2);
    const Double2 ha1 = BroadcastDouble(h.a1), ha2 = BroadcastDouble(h.a2);
    const Double2 hb0 = BroadcastDouble(h.b0), hb1 = BroadcastDouble(h.b1);
    const Double2 hb2 = BroadcastDouble(h.b2);
    const Double2 scale = BroadcastDouble(kScale);
    // A run never crosses a segment end. EndSegment resets the fill to 0, so there is always room
    // for at least one frame, and a call may stop anywhere within a segment.
    while (frames > 0) {
        // Up to the end of the segment with the filter states in registers.
        const std::size_t run = std::min(frames, segmentFrames - segmentFill);
        // The a registers hold each filter's previous state, the b registers the one before; the
        // left channel is in the low lane.
        Double2 s1a = MakeDouble2(shelfState[0][0], shelfState[1][0]);
        Double2 s1b = MakeDouble2(shelfState[0][1], shelfState[1][1]);
        Double2 s2a = MakeDouble2(highpassState[0][0], highpassState[1][0]);
        Double2 s2b = MakeDouble2(highpassState[0][1], highpassState[1][1]);
        double sum = segmentSum;
        int peakLeft = 0, peakRight = 0;
        for (std::size_t f = 0; f < run; ++f) {
            const int left = values[2 * f];
            const int right = values[2 * f + 1];
            // Widened to int, -32768 can be negated, and it counts as a peak of exactly 1.0.
            peakLeft = std::max(peakLeft, left < 0 ? -left : left);
            peakRight = std::max(peakRight, right < 0 ? -right : right);
            const Double2 x = Mul(MakeDouble2(left, right), scale);
            // Direct form II: the feedback part yields the new state w1, and the output is taken
            // from w1 and the two older states. These must be read before they are shifted.
            const Double2 w1 = Sub(Sub(x, Mul(sa1, s1a)), Mul(sa2, s1b));
            const Double2 y1 = Add(Add(Mul(sb0, w1), Mul(sb1, s1a)), Mul(sb2, s1b));
            s1b = s1a;
            s1a = w1;
            const Double2 w2 = Sub(Sub(y1, Mul(ha1, s2a)), Mul(ha2, s2b));
            const Double2 y2 = Add(Add(Mul(hb0, w2), Mul(hb1, s2a)), Mul(hb2, s2b));
            s2b = s2a;
            s2a = w2;
            double squares[2];
            const Double2 squared = Mul(y2, y2);
            StoreLow(squares, squared);
            StoreHigh(squares + 1, squared);
            sum += squares[0] + squares[1];
        }
        double l[4], r[4];
        StoreLow(l, s1a);
        StoreHigh(r, s1a);
        StoreLow(l + 1, s1b);
        StoreHigh(r + 1, s1b);
        StoreLow(l + 2, s2a);
        StoreHigh(r + 2, s2a);
        StoreLow(l + 3, s2b);
        StoreHigh(r + 3, s2b);
        shelfState = {{{l[0], l[1]}, {r[0], r[1]}}};
        highpassState = {{{l[2], l[3]}, {r[2], r[3]}}};
        segmentSum = sum;
        samplePeak[0] = std::max(samplePeak[0], peakLeft * kScale);
        samplePeak[1] = std::max(samplePeak[1], peakRight * kScale);
        values += 2 * run;
        frames -= run;
        segmentFill += run;
        if (segmentFill == segmentFrames) {
            EndSegment();
        }
    }
}

void GatedLoudness::EndSegment() {
    segments[segmentCount % segments.size()] = segmentSum;
    ++segmentCount;
    segmentSum = 0.0;
    segmentFill = 0;
    // Denormal states would slow the filters down in long silences.
    for (auto* state : {&shelfState, &highpassState}) {
        for (auto& channel : *state) {
            for (double& z : channel) {
                z = std::fabs(z) < 1e-30 ? 0.0 : z;
            }
        }
    }
    // Sums the n newest finished segments. It relies on segmentCount being already advanced, so i
    // = 1 is the segment just stored, and n may exceed neither segmentCount nor the ring's size.
    const auto sumOfLast = [this](std::size_t n) {
        double sum = 0.0;
        for (std::size_t i = 1; i <= n; ++i) {
            sum += segments[(segmentCount - i) % segments.size()];
        }
        return sum;
    };
    const double frames = static_cast<double>(segmentFrames);
    // A 400 ms block ends with every segment from the fourth on, so neighbouring blocks share
    // three of their four segments.
    if (segmentCount >= 4) {
        momentary.Add(sumOfLast(4) / (4.0 * frames));
    }
    // A short-term block every second once three seconds are in.
    if (segmentCount >= 30 && segmentCount % 10 == 0) {
        shortTerm.Add(sumOfLast(30) / (30.0 * frames));
    }
}

double GatedLoudness::IntegratedLufs() const {
    double energy = 0.0;
    std::uint64_t blocks = 0;
    for (int i = 0; i < kBins; ++i) {
        energy += momentary.energy[static_cast<std::size_t>(i)];
        blocks += momentary.count[static_cast<std::size_t>(i)];
    }
    if (blocks == 0) {
        return -std::numeric_limits<double>::infinity();
    }
    const double relativeGate = Lufs(energy / static_cast<double>(blocks)) - 10.0;
    // A bin passes the gate when its centre does. With the gate 20.3 bins above the lowest level,
    // ceil(19.8) = 20 keeps bin 20, centred at 20.5; at 20.7 the first bin kept is 21. The clamp
    // covers a gate below the histogram.
    const int first = std::clamp(
        static_cast<int>(std::ceil((relativeGate - kLowestLufs) * kBinsPerLu - 0.5)), 0, kBins);
    energy = 0.0;
    blocks = 0;
    for (int i = first; i < kBins; ++i) {
        energy += momentary.energy[static_cast<std::size_t>(i)];
        blocks += momentary.count[static_cast<std::size_t>(i)];
    }
    if (blocks == 0) {
        return -std::numeric_limits<double>::infinity();
    }
    return Lufs(energy / static_cast<double>(blocks));
}

// Gated like IntegratedLufs, but over the three-second blocks and 20 LU below their mean energy.
// The result is the distance between the 10th and 95th percentiles, or 0 with fewer than two
// blocks left.
double GatedLoudness::LoudnessRangeLu() const {
    double energy = 0.0;
    std::uint64_t blocks = 0;
    for (int i = 0; i < kBins; ++i) {
        energy += shortTerm.energy[static_cast<std::size_t>(i)];
        blocks += shortTerm.count[static_cast<std::size_t>(i)];
    }
    if (blocks == 0) {
        return 0.0;
    }
    const double relativeGate = Lufs(energy / static_cast<double>(blocks)) - 20.0;
    const int first = std::clamp(
        static_cast<int>(std::ceil((relativeGate - kLowestLufs) * kBinsPerLu - 0.5)), 0, kBins);
    std::uint64_t kept = 0;
    for (int i = first; i < kBins; ++i) {
        kept += shortTerm.count[static_cast<std::size_t>(i)];
    }
    if (kept < 2) {
        return 0.0;
    }
    // The blocks in loudness order; the percentiles' positions among them.
    const auto percentile = [&](double share) {
        // The zero-based rank, rounded to nearest: with 21 blocks kept, 0.10 gives rank 2 and 0.95
        // rank 19. The bin that holds that rank answers with its centre, so the range comes in
        // whole bin steps.
        const auto target = static_cast<std::uint64_t>(static_cast<double>(kept - 1) * share + 0.5);
        std::uint64_t seen = 0;
        for (int i = first; i < kBins; ++i) {
            seen += shortTerm.count[static_cast<std::size_t>(i)];
            if (seen > target) {
                return kLowestLufs + (i + 0.5) / kBinsPerLu;
            }
        }
        return kLowestLufs + static_cast<double>(kBins) / kBinsPerLu;
    };
    return percentile(0.95) - percentile(0.10);
}

// Ungated loudness of the whole ring, whose order does not matter for a sum. It is minus infinity
// until every slot has been filled once, and also for digital silence.
double GatedLoudness::ShortTermLufs() const {
    if (segmentCount < segments.size()) {
        return -INFINITY;
    }
    double sum = 0.0;
    for (const double segment : segments) {
        sum += segment;
    }
    return sum > 0.0 ? Lufs(sum / (static_cast<double>(segments.size()) *
                                   static_cast<double>(segmentFrames)))
                     : -INFINITY;
}

} // namespace quorvane
