#include "dsp/GatedLoudness.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane {
namespace {

double Lufs(double energy) {
    return -0.691 + 10.0 * std::log10(energy);
}

} // namespace

GatedLoudness::GatedLoudness(unsigned long sampleRate)
    : segmentFrames(std::max<std::size_t>((sampleRate + 5) / 10, 1)) {
    const KWeighting weighting =
        KWeighting::Design(static_cast<double>(std::max<unsigned long>(sampleRate, 1)));
    shelf = weighting.shelf;
    highpass = weighting.highpass;
}

void GatedLoudness::Histogram::Add(double blockEnergy) {
    const double lufs = Lufs(blockEnergy);
    if (!(lufs > kLowestLufs)) {
        return; // under the absolute gate (or silence)
    }
    const auto bin = std::min(static_cast<int>((lufs - kLowestLufs) * kBinsPerLu), kBins - 1);
    ++count[static_cast<std::size_t>(bin)];
    energy[static_cast<std::size_t>(bin)] += blockEnergy;
}

void GatedLoudness::AddFrames(const std::int16_t* values, std::size_t frames) {
    constexpr double kScale = 1.0 / 32768.0;
    const Biquad s = shelf;
    const Biquad h = highpass;
    while (frames > 0) {
        // Up to the end of the segment with the filter states in registers.
        const std::size_t run = std::min(frames, segmentFrames - segmentFill);
        double l1a = shelfState[0][0], l1b = shelfState[0][1];
        double r1a = shelfState[1][0], r1b = shelfState[1][1];
        double l2a = highpassState[0][0], l2b = highpassState[0][1];
        double r2a = highpassState[1][0], r2b = highpassState[1][1];
        double sum = segmentSum;
        int peakLeft = 0, peakRight = 0;
        for (std::size_t f = 0; f < run; ++f) {
            const int left = values[2 * f];
            const int right = values[2 * f + 1];
            peakLeft = std::max(peakLeft, left < 0 ? -left : left);
            peakRight = std::max(peakRight, right < 0 ? -right : right);
            const double xl = left * kScale;
            const double xr = right * kScale;
            const double wl1 = xl - s.a1 * l1a - s.a2 * l1b;
            const double wr1 = xr - s.a1 * r1a - s.a2 * r1b;
            const double yl1 = s.b0 * wl1 + s.b1 * l1a + s.b2 * l1b;
            const double yr1 = s.b0 * wr1 + s.b1 * r1a + s.b2 * r1b;
            l1b = l1a;
            l1a = wl1;
            r1b = r1a;
            r1a = wr1;
            const double wl2 = yl1 - h.a1 * l2a - h.a2 * l2b;
            const double wr2 = yr1 - h.a1 * r2a - h.a2 * r2b;
            const double yl2 = h.b0 * wl2 + h.b1 * l2a + h.b2 * l2b;
            const double yr2 = h.b0 * wr2 + h.b1 * r2a + h.b2 * r2b;
            l2b = l2a;
            l2a = wl2;
            r2b = r2a;
            r2a = wr2;
            sum += yl2 * yl2 + yr2 * yr2;
        }
        shelfState = {{{l1a, l1b}, {r1a, r1b}}};
        highpassState = {{{l2a, l2b}, {r2a, r2b}}};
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
    const auto sumOfLast = [this](std::size_t n) {
        double sum = 0.0;
        for (std::size_t i = 1; i <= n; ++i) {
            sum += segments[(segmentCount - i) % segments.size()];
        }
        return sum;
    };
    const double frames = static_cast<double>(segmentFrames);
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
