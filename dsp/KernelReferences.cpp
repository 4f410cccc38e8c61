// Plain references of the vectorised kernels of the building blocks: each a second statement
// of its kernel, value by value, with every sum taken in the order the kernel takes it, so
// the tests can hold the kernels to them bit for bit and the benchmarks time both.

#include "dsp/EmphasisFilter.h"
#include "dsp/FrameReferences.h"
#include "dsp/LoudnessControl.h"
#include "dsp/RealFft.h"
#include "dsp/TruePeakLimiter.h"
#include "dsp/TruePeakMeter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quorvane {

// ---- loudness control: the weighting, one value at a time ----

void LoudnessControl::MeasureInputBlockReference(const float* values, int count, int firstChannel) {
    for (int i = 0; i < count; ++i) {
        MeasureInput(values[i], (firstChannel + i) & 1);
    }
}

// ---- true-peak limiter: the peak estimate of one interval ----

float TruePeakLimiter::IntervalPeakReference(const PairTaps& taps, const float* h) {
    // Frame f of channel c is h[2 f + c]; frame m = kHalfTaps starts the interval.
    float peak = 0.0f;
    for (int c = 0; c < 2; ++c) {
        peak =
            std::max({peak, std::fabs(h[2 * kHalfTaps + c]), std::fabs(h[2 * kHalfTaps + 2 + c])});
    }
    for (int p = 1; p < kPhases; ++p) {
        const auto& phase = taps[static_cast<std::size_t>(p)];
        for (int c = 0; c < 2; ++c) {
            // The even frames and the odd ones in sums of their own, then together.
            float even = 0.0f;
            float odd = 0.0f;
            for (int f = 0; f < kHistory; ++f) {
                const auto at = static_cast<std::size_t>(2 * f + c);
                (f % 2 == 0 ? even : odd) += phase[at] * h[at];
            }
            peak = std::max(peak, std::fabs(even + odd));
        }
    }
    return peak;
}

double TruePeakLimiter::SumOfGainsReference(const float* ring, int count) {
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
        sum += static_cast<double>(ring[k]);
    }
    return sum;
}

// ---- true-peak meter: the interpolated points, one at a time ----

namespace true_peak_detail {

float InterpolatedPeakReference(int factor, const float* x, int count) {
    if (factor != 4 && factor != 2) {
        return 0.0f;
    }
    const int tapsPerPhase = (TruePeakMeter::kTaps + factor - 1) / factor;
    float peak = 0.0f;
    for (int i = 0; i < count; ++i) {
        for (int p = 1; p < factor; ++p) {
            float point = 0.0f;
            for (int k = 0; k < tapsPerPhase; ++k) {
                point += TruePeakMeter::Coefficient(factor, p, k) * x[i - k];
            }
            peak = std::max(peak, std::fabs(point));
        }
    }
    return peak;
}

} // namespace true_peak_detail

// ---- emphasis: the gain of each bin ----

void EmphasisFilter::WeighBinsReference(SpectrumFrame* bins, const float* gains, int count) {
    for (int k = 0; k < count; ++k) {
        bins[k].leftReal *= gains[k];
        bins[k].leftImag *= gains[k];
        bins[k].rightReal *= gains[k];
        bins[k].rightImag *= gains[k];
    }
}

// ---- the frame operations of the block framework ----

namespace frame_detail {

void FrameMeansReference(const float* tail, const float* block, int log2Size, int ov,
                         float& meanLeft, float& meanRight) {
    const int n = 1 << log2Size;
    float lanes[8] = {};
    const auto accumulate = [&](const float* values, int floats) {
        int i = 0;
        for (; i + 8 <= floats; i += 8) {
            for (int l = 0; l < 8; ++l) {
                lanes[l] += values[i + l];
            }
        }
        for (; i + 2 <= floats; i += 2) { // a lone frame: its left and right values
            lanes[0] += values[i];
            lanes[1] += values[i + 1];
        }
    };
    accumulate(tail, 2 * ov);
    accumulate(block, 2 * (n - ov));
    const float scale = 1.0f / static_cast<float>(n);
    meanLeft = ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) * scale;
    meanRight = ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7])) * scale;
}

void FillFrameReference(float* tail, const float* block, const float* window, int log2Size, int ov,
                        int s, float meanLeft, float meanRight, bool applyWindow,
                        SpectrumFrame* spectrum) {
    const int n = 1 << log2Size;
    for (int p = 0; p < n; p += 1 << s) {
        const float* frame = p < ov ? tail + 2 * p : block + 2 * (p - ov);
        float left = frame[0] - meanLeft;
        float right = frame[1] - meanRight;
        if (applyWindow && p < ov) {
            left *= window[p];
            right *= window[p];
        } else if (applyWindow && p >= n - ov) {
            const float fall = 1.0f - window[p - (n - ov)];
            left *= fall;
            right *= fall;
        }
        spectrum[p >> s] = {left, 0.0f, right, 0.0f};
    }
    std::copy_n(block + 2 * (n - 2 * ov), 2 * ov, tail);
}

void WindowFrameReference(SpectrumFrame* spectrum, const float* window, int log2Size, int ov,
                          int s) {
    const int n = 1 << log2Size;
    const auto scale = [](SpectrumFrame& bin, float w) {
        bin.leftReal *= w;
        bin.leftImag *= w;
        bin.rightReal *= w;
        bin.rightImag *= w;
    };
    for (int p = 0; p < ov; p += 1 << s) {
        scale(spectrum[p >> s], window[p]);
        scale(spectrum[(n - ov + p) >> s], 1.0f - window[p]);
    }
}

void TransformFrameBelowReference(SpectrumFrame* spectrum, int log2Size, int s, int bins) {
    RealFftReference(spectrum, log2Size - s);
    if (s == 0) {
        return;
    }
    const int half = (1 << log2Size) / 2;
    const int reducedHalf = half >> s;
    const auto gain = static_cast<float>(1 << s);
    for (int k = 0; k < std::min(bins, reducedHalf); ++k) {
        spectrum[k].leftReal *= gain;
        spectrum[k].leftImag *= gain;
        spectrum[k].rightReal *= gain;
        spectrum[k].rightImag *= gain;
    }
    for (int k = reducedHalf; k <= half; ++k) {
        spectrum[k] = {0.0f, 0.0f, 0.0f, 0.0f};
    }
}

void SynthesisReference(SpectrumFrame* spectrum, float* tail, const float* window, int log2Size,
                        int ov, int s, bool fullFade, bool windowAtSynthesis, float meanLeft,
                        float meanRight, float* out) {
    const int n = 1 << log2Size;
    const int size = n >> s;
    const int step = 1 << s;
    const auto scale = [](SpectrumFrame& bin, float w) {
        bin.leftReal *= w;
        bin.leftImag *= w;
        bin.rightReal *= w;
        bin.rightImag *= w;
    };
    for (const int k : {0, size / 2}) {
        SpectrumFrame& bin = spectrum[k];
        bin = {bin.leftReal + bin.leftImag, bin.leftImag + bin.leftReal,
               bin.rightReal + bin.rightImag, bin.rightImag + bin.rightReal};
    }
    InverseRealFftBounded(spectrum, log2Size - s, 1.0f / static_cast<float>(n), size / 2 + 1);
    const int fadeLength = static_cast<int>(0.085f * static_cast<float>(ov));
    for (int i = 0; i < fadeLength; i += step) {
        const float f = static_cast<float>(fullFade ? i : i + 1) / static_cast<float>(fadeLength);
        scale(spectrum[i >> s], f);
        scale(spectrum[(n - 1 - i) >> s], f);
    }
    // Position p of the frame is spectrum[p >> s]; the falling edge starts at N - ov.
    SpectrumFrame* falling = spectrum + ((n - ov) >> s);
    const bool restoreMean = meanLeft != 0.0f || meanRight != 0.0f;
    for (int p = 0; p < ov; p += step) {
        SpectrumFrame& rise = spectrum[p >> s];
        SpectrumFrame& fall = falling[p >> s];
        const float w = window[p];
        const float complement = 1.0f - w;
        if (windowAtSynthesis) {
            scale(rise, w);
            scale(fall, complement);
        }
        if (restoreMean) { // the real slots: the imaginary ones are not read again
            rise.leftReal += meanLeft * w;
            rise.rightReal += meanRight * w;
            fall.leftReal += meanLeft * complement;
            fall.rightReal += meanRight * complement;
        }
    }
    if (restoreMean) {
        for (int j = ov >> s; j < (n - ov) >> s; ++j) {
            spectrum[j].leftReal += meanLeft;
            spectrum[j].rightReal += meanRight;
        }
    }
    for (int i = 0; i < n - ov; ++i) {
        const int j = i >> s;
        float left = spectrum[j].leftReal;
        float right = spectrum[j].rightReal;
        if (i < ov) {
            left += tail[2 * j];
            right += tail[2 * j + 1];
        }
        out[2 * i] = left;
        out[2 * i + 1] = right;
    }
    for (int j = 0; j < ov >> s; ++j) {
        tail[2 * j] = falling[j].leftReal;
        tail[2 * j + 1] = falling[j].rightReal;
    }
}

} // namespace frame_detail
} // namespace quorvane
