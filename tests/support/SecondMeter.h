#pragma once

// A second loudness meter for checking the program's own: libebur128 in its exact
// (non-histogram) mode, fed interleaved 16-bit stereo by the test. Only the test programs that
// link libebur128 include this.

#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvane::test {

struct SecondMeter {
    double integrated = 0.0;   // LUFS
    double range = 0.0;        // loudness range, LU
    double truePeakDb = 0.0;   // dBTP, the louder channel
    double samplePeakDb = 0.0; // dBFS, the louder channel
    std::int64_t atLimits = 0; // values at -32768 or 32767
};

inline SecondMeter MeasureWithSecondMeter(const std::vector<std::int16_t>& values,
                                          unsigned long rate) {
    ebur128_state* st = ebur128_init(2, rate,
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK |
                                         EBUR128_MODE_SAMPLE_PEAK);
    ebur128_add_frames_short(st, values.data(), values.size() / 2);
    SecondMeter m;
    ebur128_loudness_global(st, &m.integrated);
    ebur128_loudness_range(st, &m.range);
    double truePeak = 0.0, samplePeak = 0.0, peak = 0.0;
    for (unsigned ch = 0; ch < 2; ++ch) {
        ebur128_true_peak(st, ch, &peak);
        truePeak = std::fmax(truePeak, peak);
        ebur128_sample_peak(st, ch, &peak);
        samplePeak = std::fmax(samplePeak, peak);
    }
    ebur128_destroy(&st);
    m.truePeakDb = 20.0 * std::log10(truePeak);
    m.samplePeakDb = 20.0 * std::log10(samplePeak);
    for (const std::int16_t v : values) {
        m.atLimits += v == INT16_MIN || v == INT16_MAX;
    }
    return m;
}

} // namespace quorvane::test
