#include "dsp/LinearPhaseSplit.h"

#include "dsp/RealFft.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quorvane {
namespace {

double Sinc(double x) {
    return x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
}

// Kaiser window: beta 5 keeps the ramp's shape to within a few hertz while its side lobes
// stay 37 dB down; far enough for a band that is split and added back.
constexpr double kKaiserBeta = 5.0;

} // namespace

LinearPhaseSplit::LinearPhaseSplit(int m, int hopFrames, int delayFrames)
    : log2Size(std::clamp(m, kMinFftLog2, kMaxFftLog2)), size(1 << log2Size),
      hop(std::clamp(hopFrames, 1, size)), taps(size - hop + 1),
      delay(std::max(delayFrames, (size - hop) / 2 + hop)), kernel(static_cast<std::size_t>(taps)),
      response(static_cast<std::size_t>(size / 2 + 1)), work(static_cast<std::size_t>(size)) {
    const auto ringFrames = std::bit_ceil(static_cast<unsigned>(delay + size + 1));
    ringMask = static_cast<int>(2 * ringFrames) - 1;
    inputRing.assign(2 * ringFrames, 0.0f);
    outputRing.assign(2 * ringFrames, 0.0f);
}

void LinearPhaseSplit::Design(float rampStartHz, float upperHz, float sampleRate) {
    if (rampStartHz == designStart && upperHz == designUpper && sampleRate == designRate) {
        return;
    }
    designStart = rampStartHz;
    designUpper = upperHz;
    designRate = sampleRate;
    const double rate = sampleRate > 0.0f ? sampleRate : 44100.0;
    const double upper = std::max(static_cast<double>(upperHz), 1.0) / rate;
    const double start = std::clamp(static_cast<double>(rampStartHz) / rate, 0.0, upper);
    // The ramp is a plateau convolved with a box: its response is a product of two sincs.
    const int centre = (taps - 1) / 2;
    const double i0Beta = std::cyl_bessel_i(0.0, kKaiserBeta);
    double sum = 0.0;
    for (int n = 0; n < taps; ++n) {
        const double k = n - centre;
        const double x = k / (centre > 0 ? centre : 1);
        const double w =
            std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - x * x))) / i0Beta;
        const double h =
            (start + upper) * Sinc((start + upper) * k) * Sinc((upper - start) * k) * w;
        kernel[static_cast<std::size_t>(n)] = static_cast<float>(h);
        sum += h;
    }
    // Unit gain at DC.
    for (float& h : kernel) {
        h = static_cast<float>(h / sum);
    }
    SpectrumFrame* frame = work.data();
    std::fill_n(frame, size, SpectrumFrame{});
    for (int n = 0; n < taps; ++n) {
        frame[n].leftReal = kernel[static_cast<std::size_t>(n)];
    }
    RealFft(frame, log2Size);
    std::copy_n(frame, size / 2 + 1, response.begin());
    Restart();
}

void LinearPhaseSplit::Restart() {
    std::fill(inputRing.begin(), inputRing.end(), 0.0f);
    std::fill(outputRing.begin(), outputRing.end(), 0.0f);
    position = 0;
    blockFill = 0;
}

void LinearPhaseSplit::Process(const float* in, float* low, float* dry, int count,
                               int firstChannel) {
    // A stream that restarted on a right value keeps its channels apart: the left slot of
    // that frame stays silent.
    if (count > 0 && (position & 1) != (firstChannel & 1)) {
        inputRing[static_cast<std::size_t>(position & ringMask)] = 0.0f;
        ++position;
    }
    const long long lag = 2LL * delay;
    // The FIR's output for frame n is centred on frame n - centre.
    const long long outputLag = lag - 2LL * ((taps - 1) / 2);
    for (int i = 0; i < count; ++i) {
        inputRing[static_cast<std::size_t>(position & ringMask)] = in[i];
        if ((position & 1) != 0 && ++blockFill == hop) {
            RunBlock();
            blockFill = 0;
        }
        dry[i] = inputRing[static_cast<std::size_t>((position - lag) & ringMask)];
        low[i] = outputRing[static_cast<std::size_t>((position - outputLag) & ringMask)];
        ++position;
    }
}

void LinearPhaseSplit::RunBlock() {
    // The last M frames, ending with the one just completed (position is its right value).
    SpectrumFrame* frame = work.data();
    const long long first = position + 1 - 2LL * size;
    for (int j = 0; j < size; ++j) {
        const long long at = first + 2LL * j;
        frame[j] = SpectrumFrame{inputRing[static_cast<std::size_t>(at & ringMask)], 0.0f,
                                 inputRing[static_cast<std::size_t>((at + 1) & ringMask)], 0.0f};
    }
    RealFft(frame, log2Size);
    for (int k = 0; k <= size / 2; ++k) {
        const float hr = response[static_cast<std::size_t>(k)].leftReal;
        const float hi = response[static_cast<std::size_t>(k)].leftImag;
        SpectrumFrame& b = frame[k];
        const float lr = b.leftReal * hr - b.leftImag * hi;
        const float li = b.leftReal * hi + b.leftImag * hr;
        const float rr = b.rightReal * hr - b.rightImag * hi;
        const float ri = b.rightReal * hi + b.rightImag * hr;
        b = SpectrumFrame{lr, li, rr, ri};
    }
    InverseRealFft(frame, log2Size, 1.0f / static_cast<float>(size));
    // Overlap-save: the last H frames are the linear convolution's, the others wrapped.
    const long long out = position + 1 - 2LL * hop;
    for (int j = 0; j < hop; ++j) {
        const SpectrumFrame& y = frame[size - hop + j];
        const long long at = out + 2LL * j;
        outputRing[static_cast<std::size_t>(at & ringMask)] = y.leftReal;
        outputRing[static_cast<std::size_t>((at + 1) & ringMask)] = y.rightReal;
    }
}

} // namespace quorvane
