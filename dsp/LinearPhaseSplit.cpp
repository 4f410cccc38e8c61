#include "dsp/LinearPhaseSplit.h"

#include "dsp/RealFft.h"
#include "dsp/VectorOps.h"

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

void LinearPhaseSplit::CopyIn(const float* from, long long at, int count) {
    // At most two contiguous pieces of the ring.
    const auto slot = static_cast<int>(at & ringMask);
    const int first = std::min(count, ringMask + 1 - slot);
    std::copy_n(from, first, inputRing.data() + slot);
    std::copy_n(from + first, count - first, inputRing.data());
}

void LinearPhaseSplit::CopyOut(const std::vector<float>& ring, long long at, float* to,
                               int count) const {
    const auto slot = static_cast<int>(at & ringMask);
    const int first = std::min(count, ringMask + 1 - slot);
    std::copy_n(ring.data() + slot, first, to);
    std::copy_n(ring.data(), count - first, to + first);
}

int LinearPhaseSplit::Advance(const float* in, int count, int firstChannel, bool& blockDue) {
    // A stream that restarted on a right value keeps its channels apart: the left slot of
    // that frame stays silent.
    if ((position & 1) != (firstChannel & 1)) {
        inputRing[static_cast<std::size_t>(position & ringMask)] = 0.0f;
        ++position;
    }
    // Values up to and including the right value that completes the current hop.
    const auto toBlock = static_cast<int>(2LL * (hop - blockFill) - (position & 1));
    const int run = std::min(count, toBlock);
    CopyIn(in, position, run);
    blockFill += static_cast<int>(((position + run) >> 1) - (position >> 1));
    blockDue = blockFill == hop;
    return run;
}

void LinearPhaseSplit::Process(const float* in, float* low, float* dry, int count,
                               int firstChannel) {
    const long long lag = 2LL * delay;
    // The FIR's output for frame n is centred on frame n - centre. The values read below lie
    // at least a hop behind the newest, so a block completed within the run changes none.
    const long long outputLag = lag - 2LL * ((taps - 1) / 2);
    for (int done = 0; done < count;) {
        bool blockDue = false;
        const int run = Advance(in + done, count - done, firstChannel + done, blockDue);
        if (blockDue) {
            position += run - 1; // the completing right value, as the block reads it
            RunBlock();
            blockFill = 0;
            position -= run - 1;
        }
        if (dry != nullptr) {
            CopyOut(inputRing, position - lag, dry + done, run);
        }
        CopyOut(outputRing, position - outputLag, low + done, run);
        position += run;
        done += run;
    }
}

void LinearPhaseSplit::ProcessPair(LinearPhaseSplit& second, const float* in, float* low,
                                   float* dry, float* secondLow, int count, int firstChannel) {
    // Splits of the same framing whose streams restarted together hold the same history:
    // one forward transform serves both.
    if (second.size != size || second.hop != hop || second.delay != delay ||
        second.position != position || second.blockFill != blockFill) {
        Process(in, low, dry, count, firstChannel);
        second.Process(in, secondLow, nullptr, count, firstChannel);
        return;
    }
    const long long lag = 2LL * delay;
    const long long outputLag = lag - 2LL * ((taps - 1) / 2);
    for (int done = 0; done < count;) {
        bool blockDue = false;
        const int run = Advance(in + done, count - done, firstChannel + done, blockDue);
        bool secondDue = false;
        second.Advance(in + done, count - done, firstChannel + done, secondDue);
        if (blockDue) {
            position += run - 1;
            second.position += run - 1;
            Transform();
            second.Filter(work.data()); // before this split's product replaces the bins
            Filter(work.data());
            blockFill = 0;
            second.blockFill = 0;
            position -= run - 1;
            second.position -= run - 1;
        }
        CopyOut(inputRing, position - lag, dry + done, run);
        CopyOut(outputRing, position - outputLag, low + done, run);
        second.CopyOut(second.outputRing, position - outputLag, secondLow + done, run);
        position += run;
        second.position += run;
        done += run;
    }
}

void LinearPhaseSplit::RunBlock() {
    Transform();
    Filter(work.data());
}

void LinearPhaseSplit::Transform() {
    // The last M frames, ending with the one just completed (position is its right value):
    // at most two contiguous pieces of the ring, each starting on a left value.
    SpectrumFrame* frame = work.data();
    const auto slot = static_cast<int>((position + 1 - 2LL * size) & ringMask);
    const int first = std::min(size, (ringMask + 1 - slot) / 2);
    const float* from = inputRing.data() + slot;
    for (int j = 0; j < first; ++j) {
        frame[j] = SpectrumFrame{from[2 * j], 0.0f, from[2 * j + 1], 0.0f};
    }
    from = inputRing.data();
    for (int j = first; j < size; ++j) {
        const int at = 2 * (j - first);
        frame[j] = SpectrumFrame{from[at], 0.0f, from[at + 1], 0.0f};
    }
    RealFft(frame, log2Size);
}

void LinearPhaseSplit::Filter(const SpectrumFrame* spectrum) {
    using namespace simd;
    SpectrumFrame* frame = work.data();
    // Both channels' bins times the response's: (a + ib)(c + id) = ac - bd + i(ad + bc), the
    // subtraction as the addition of a negated product. The inverse reads bins 0 .. M/2 only.
    const Float4 negateReal = Make(-0.0f, 0.0f, -0.0f, 0.0f);
    for (int k = 0; k <= size / 2; ++k) {
        const SpectrumFrame& h = response[static_cast<std::size_t>(k)];
        const Float4 x = LoadUnaligned(&spectrum[k].leftReal);
        const Float4 direct = Mul(x, Broadcast(h.leftReal));
        const Float4 crossed = Mul(SwapPairs(x), Broadcast(h.leftImag));
        StoreUnaligned(&frame[k].leftReal, Add(direct, Xor(crossed, negateReal)));
    }
    InverseRealFft(frame, log2Size, 1.0f / static_cast<float>(size));
    // Overlap-save: the last H frames are the linear convolution's, the others wrapped. The
    // hop ends on the newest right value; at most two contiguous pieces of the ring.
    const auto slot = static_cast<int>((position + 1 - 2LL * hop) & ringMask);
    const int first = std::min(hop, (ringMask + 1 - slot) / 2);
    const SpectrumFrame* y = frame + (size - hop);
    float* to = outputRing.data() + slot;
    for (int j = 0; j < first; ++j) {
        to[2 * j] = y[j].leftReal;
        to[2 * j + 1] = y[j].rightReal;
    }
    to = outputRing.data();
    for (int j = first; j < hop; ++j) {
        const int at = 2 * (j - first);
        to[at] = y[j].leftReal;
        to[at + 1] = y[j].rightReal;
    }
}

} // namespace quorvane
