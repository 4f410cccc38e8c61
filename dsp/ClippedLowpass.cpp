#include "dsp/ClippedLowpass.h"

#include "dsp/SpectralShaping.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quorvane {
namespace {

constexpr int kRun = 64; // floats handed to the low-pass at once

} // namespace

ClippedLowpass::ClippedLowpass(int m, int hopFrames, int windowFrames, int delayFrames)
    : lowpass(m, hopFrames, delayFrames - std::max(windowFrames, 2) / 2),
      window(std::max(windowFrames, 2) & ~1), half(window / 2) {
    const auto frames = std::bit_ceil(static_cast<unsigned>(window + 2));
    ringMask = static_cast<int>(2 * frames) - 1;
    input.assign(2 * frames, 0.0f);
    magnitude.assign(2 * frames, 0.0);
    excess.assign(2 * frames, 0.0);
}

void ClippedLowpass::Restart() {
    lowpass.Restart();
    std::fill(input.begin(), input.end(), 0.0f);
    std::fill(magnitude.begin(), magnitude.end(), 0.0);
    std::fill(excess.begin(), excess.end(), 0.0);
    sumMagnitude[0] = sumMagnitude[1] = 0.0;
    sumExcess[0] = sumExcess[1] = 0.0;
    position = 0;
}

void ClippedLowpass::Process(float* values, int count, int firstChannel) {
    if (count > 0 && (position & 1) != (firstChannel & 1)) {
        // A stream restarted on a right value: the left slot of its first frame stays silent.
        ++position;
    }
    const int start = static_cast<int>(position & 1);
    const float level = clipLevel;
    const long long lag = 2LL * half;
    // window + 1 frames, from half before the centre to half after it.
    const long long span = 2LL * (window + 1);
    float dry[kRun];
    for (int done = 0; done < count; done += kRun) {
        const int run = std::min(kRun, count - done);
        float* v = values + done;
        for (int i = 0; i < run; ++i) {
            const auto ch = static_cast<std::size_t>(position & 1);
            const auto at = static_cast<std::size_t>(position & ringMask);
            const auto gone = static_cast<std::size_t>((position - span) & ringMask);
            const double m = std::fabs(static_cast<double>(v[i]));
            const double e = level > 0.0f ? std::max(m - level, 0.0) : 0.0;
            // The window's sums: the newest value in, the one a window older out.
            sumMagnitude[ch] += m - magnitude[gone];
            sumExcess[ch] += e - excess[gone];
            magnitude[at] = m;
            excess[at] = e;
            input[at] = v[i];
            // The value at the window's centre, compensated and clipped.
            const float centre = input[static_cast<std::size_t>((position - lag) & ringMask)];
            if (level > 0.0f) {
                // A window with nothing clipped is raised by exactly 1.
                const double clipped = std::max(sumExcess[ch], 0.0);
                const auto g = clipped > 0.0 ? static_cast<float>(ClipCompensation(
                                                   clipped, std::max(sumMagnitude[ch], 0.0)))
                                             : 1.0f;
                v[i] = std::clamp(centre * g, -level, level);
            } else {
                v[i] = centre;
            }
            ++position;
        }
        lowpass.Process(v, v, dry, run, (start + done) & 1);
    }
}

} // namespace quorvane
