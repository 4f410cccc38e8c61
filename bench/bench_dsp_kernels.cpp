// Timings of the level and peak kernels and of the processing objects' frame operations, each
// beside its plain reference, and of the exact-convolution splits alone and paired, so that
// each ratio stands in one run. Part of bench_dsp: compare medians of interleaved repetitions
// as bench_dsp.cpp says.

#include "BenchSignals.h"
#include "dsp/EmphasisFilter.h"
#include "dsp/FrameReferences.h"
#include "dsp/LinearPhaseSplit.h"
#include "dsp/LoudnessControl.h"
#include "dsp/ProcessingObject.h"
#include "dsp/SpectralShaping.h"
#include "dsp/TruePeakLimiter.h"
#include "dsp/TruePeakMeter.h"
#include "dsp/VectorOps.h"
#include "dsp/VectorOpsAvx.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace quorvane {
namespace {

using namespace simd;
using bench::Noise;
using bench::NoiseFrames;

// ---- the level and peak kernels, each beside its plain reference ----

// The loudness control's weighting of one second of noise at 44.1 kHz in runs of 64 values, as
// the level stages hand it over: both channels side by side (0) or value by value (1).
void BM_LoudnessMeasureInput(benchmark::State& state) {
    constexpr int kRun = 64;
    const std::vector<float> noise = Noise(2 * 44100, 9u);
    auto control = std::make_unique<LoudnessControl>();
    const bool reference = state.range(0) != 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i + kRun <= noise.size(); i += kRun) {
            if (reference) {
                control->MeasureInputBlockReference(noise.data() + i, kRun, 0);
            } else {
                control->MeasureInputBlock(noise.data() + i, kRun, 0);
            }
        }
        benchmark::DoNotOptimize(control->Gain());
    }
    state.counters["realtime_x"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoudnessMeasureInput)
    ->ArgName("reference")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// The true-peak limiter's estimate of one interval, on histories of loud noise.
template <float (*estimate)(const TruePeakLimiter::PairTaps&, const float*)>
void TimeIntervalPeak(benchmark::State& state) {
    auto limiter = std::make_unique<TruePeakLimiter>();
    const std::vector<float> noise = Noise(4096, 10u);
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(estimate(limiter->InterpolatorTaps(), noise.data() + at));
        at = (at + 2) & 2047;
    }
}
void BM_IntervalPeak(benchmark::State& state) {
    TimeIntervalPeak<TruePeakLimiter::IntervalPeak>(state);
}
void BM_IntervalPeakReference(benchmark::State& state) {
    TimeIntervalPeak<TruePeakLimiter::IntervalPeakReference>(state);
}
BENCHMARK(BM_IntervalPeak);
BENCHMARK(BM_IntervalPeakReference);

// The true-peak limiter's refresh of its average: the sum of W gains (argument: W; 66 at
// 44.1 kHz, 1024 the longest), coarse ones as the limiter's gains are.
template <double (*sum)(const float*, int)> void TimeSumOfGains(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<float> gains = Noise(static_cast<std::size_t>(count), 14u);
    for (float& g : gains) {
        g = 0.5f + std::fabs(g) / 65536.0f;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(sum(gains.data(), count));
    }
}
void BM_SumOfGains(benchmark::State& state) {
    TimeSumOfGains<TruePeakLimiter::SumOfGains>(state);
}
void BM_SumOfGainsReference(benchmark::State& state) {
    TimeSumOfGains<TruePeakLimiter::SumOfGainsReference>(state);
}
BENCHMARK(BM_SumOfGains)->Arg(66)->Arg(1024);
BENCHMARK(BM_SumOfGainsReference)->Arg(66)->Arg(1024);

// The true-peak meter's interpolation of one block of 512 values (argument: the factor).
template <float (*filter)(int, const float*, int)>
void TimeInterpolatedPeak(benchmark::State& state) {
    constexpr int kValues = 512;
    const int factor = static_cast<int>(state.range(0));
    std::vector<float> line = Noise(kValues + TruePeakMeter::kMaxTapsPerPhase, 11u);
    for (float& v : line) {
        v /= 32768.0f;
    }
    const float* x = line.data() + TruePeakMeter::kMaxTapsPerPhase - 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter(factor, x, kValues));
    }
    state.counters["ns_per_value"] = benchmark::Counter(
        kValues, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_InterpolatedPeak(benchmark::State& state) {
    TimeInterpolatedPeak<true_peak_detail::InterpolatedPeak>(state);
}
void BM_InterpolatedPeakFourFloat(benchmark::State& state) {
    TimeInterpolatedPeak<true_peak_detail::InterpolatedPeakFourFloat>(state);
}
void BM_InterpolatedPeakReference(benchmark::State& state) {
    TimeInterpolatedPeak<true_peak_detail::InterpolatedPeakReference>(state);
}
BENCHMARK(BM_InterpolatedPeak)->Arg(4)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterpolatedPeakFourFloat)->Arg(4)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterpolatedPeakReference)->Arg(4)->Arg(2)->Unit(benchmark::kMicrosecond);

// The emphasis weighting of bins 0 .. N/2 (argument: log2 N).
template <void (*weigh)(SpectrumFrame*, const float*, int)>
void TimeWeighBins(benchmark::State& state) {
    const int count = (1 << state.range(0)) / 2 + 1;
    std::vector<SpectrumFrame> bins = NoiseFrames(count);
    std::vector<float> gains(static_cast<std::size_t>(count), 1.0f);
    for (auto _ : state) {
        weigh(bins.data(), gains.data(), count);
        benchmark::DoNotOptimize(bins.data());
        benchmark::ClobberMemory();
    }
}
void BM_EmphasisWeighBins(benchmark::State& state) {
    TimeWeighBins<EmphasisFilter::WeighBins>(state);
}
void BM_EmphasisWeighBinsReference(benchmark::State& state) {
    TimeWeighBins<EmphasisFilter::WeighBinsReference>(state);
}
BENCHMARK(BM_EmphasisWeighBins)->Arg(11)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmphasisWeighBinsReference)->Arg(11)->Unit(benchmark::kMicrosecond);

// ---- the frame operations of the block framework, each beside its plain reference ----

// A block stage of N = 2048 at half overlap whose input block holds noise, its frame
// operations open to the benchmarks.
class FrameBench : public ProcessingObject {
public:
    explicit FrameBench(int s) : shift(s) {
        SetSizeFields(11);
        ConfigureGeometry(BlockGeometry::perSample, 0);
        buffersValid = true;
        std::vector<float> silence(static_cast<std::size_t>(hopFloats));
        PushSampleSpan(silence.data(), hopFloats); // the stores count as kept from here on
        const std::vector<float> noise = Noise(static_cast<std::size_t>(hopFloats), 12u);
        std::copy(noise.begin(), noise.end(), inputBlock);
        tail = Noise(2 * static_cast<std::size_t>(overlap), 13u);
    }
    void Means() { ComputeFrameMeans(tail.data(), true); }
    void MeansReference() {
        frame_detail::FrameMeansReference(tail.data(), inputBlock, fftSizeLog2, overlap, meanLeft,
                                          meanRight);
    }
    void Fill() { FillFrame(tail.data(), spectrum.get(), shift, true); }
    void FillReference() {
        frame_detail::FillFrameReference(tail.data(), inputBlock, window, fftSizeLog2, overlap,
                                         shift, meanLeft, meanRight, true, spectrum.get());
    }
    void Window() { WindowFrame(spectrum.get(), shift); }
    void WindowReference() {
        frame_detail::WindowFrameReference(spectrum.get(), window, fftSizeLog2, overlap, shift);
    }
    void Transform() { TransformFrameBelow(spectrum.get(), shift, kAllBins); }
    void TransformReference() {
        frame_detail::TransformFrameBelowReference(spectrum.get(), fftSizeLog2, shift, kAllBins);
    }

    // The synthesis at full size into a buffer, windowed there, with the means carried.
    void Synthesize() {
        windowAtSynthesis = true;
        meanLeft = 100.0f;
        meanRight = -50.0f;
        SynthesizeFrameFull(spectrum.get(), tail.data(), false, out.data());
    }
    void SynthesizeReference() {
        frame_detail::SynthesisReference(spectrum.get(), tail.data(), window, fftSizeLog2, overlap,
                                         0, true, true, 100.0f, -50.0f, out.data());
    }

    int shift;
    std::vector<float> tail;
    std::unique_ptr<SpectrumFrame[]> spectrum = MakeSpectrumBuffer();
    std::vector<float> out = std::vector<float>(kBlockFloats);
};

// Arguments: the decimation exponent s. The transforms (and the window, which would otherwise
// shrink the frame towards zero) start each time from the filled frame.
template <void (FrameBench::*operation)(), bool refill> void TimeFrame(benchmark::State& state) {
    auto frame = std::make_unique<FrameBench>(static_cast<int>(state.range(0)));
    frame->Fill();
    const std::vector<SpectrumFrame> filled(frame->spectrum.get(),
                                            frame->spectrum.get() + frame->fftSize);
    for (auto _ : state) {
        if constexpr (refill) {
            std::copy(filled.begin(), filled.end(), frame->spectrum.get());
        }
        ((*frame).*operation)();
        benchmark::DoNotOptimize(frame->spectrum.get());
        benchmark::ClobberMemory();
    }
}
void BM_FrameMeans(benchmark::State& state) {
    TimeFrame<&FrameBench::Means, false>(state);
}
void BM_FrameMeansReference(benchmark::State& state) {
    TimeFrame<&FrameBench::MeansReference, false>(state);
}
void BM_FillFrame(benchmark::State& state) {
    TimeFrame<&FrameBench::Fill, false>(state);
}
void BM_FillFrameReference(benchmark::State& state) {
    TimeFrame<&FrameBench::FillReference, false>(state);
}
void BM_WindowFrame(benchmark::State& state) {
    TimeFrame<&FrameBench::Window, true>(state);
}
void BM_WindowFrameReference(benchmark::State& state) {
    TimeFrame<&FrameBench::WindowReference, true>(state);
}
void BM_TransformFrameBelow(benchmark::State& state) {
    TimeFrame<&FrameBench::Transform, true>(state);
}
void BM_TransformFrameBelowReference(benchmark::State& state) {
    TimeFrame<&FrameBench::TransformReference, true>(state);
}
// The synthesis takes the filled frame as its spectrum (the values only weigh as numbers),
// restored each time.
void BM_Synthesis(benchmark::State& state) {
    TimeFrame<&FrameBench::Synthesize, true>(state);
}
void BM_SynthesisReference(benchmark::State& state) {
    TimeFrame<&FrameBench::SynthesizeReference, true>(state);
}
BENCHMARK(BM_FrameMeans)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameMeansReference)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillFrame)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillFrameReference)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowFrame)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowFrameReference)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransformFrameBelow)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransformFrameBelowReference)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Synthesis)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SynthesisReference)->Arg(0)->Unit(benchmark::kMicrosecond);

// The band filters' low-pass ramp on a 2048-point transform's bins 0 .. N/2, the edge at
// 850 Hz (a ramp of about 10 bins and zeros above): the vector loop (0) or its reference (1).
void BM_LowpassRamp(benchmark::State& state) {
    constexpr int kSize = 2048;
    const std::vector<SpectrumFrame> noise = NoiseFrames(kSize);
    std::vector<SpectrumFrame> bins = noise;
    const bool reference = state.range(0) != 0;
    for (auto _ : state) {
        std::copy(noise.begin(), noise.begin() + kSize / 2 + 1, bins.begin());
        float meanLeft = 1.0f;
        float meanRight = 1.0f;
        if (reference) {
            ApplyLowpassRampReference(bins.data(), kSize, 44100.0f, 850.0f, -1.0f, meanLeft,
                                      meanRight);
        } else {
            ApplyLowpassRamp(bins.data(), kSize, 44100.0f, 850.0f, -1.0f, meanLeft, meanRight);
        }
        benchmark::DoNotOptimize(bins.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LowpassRamp)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- exact-convolution splits ----

// The low and upper-middle splits of the extra-loudness stage on one raised input, one second
// of stereo in runs of 64 values: each split alone (0) or as a pair sharing its forward
// transform (1).
void BM_LinearPhaseSplitPair(benchmark::State& state) {
    const bool paired = state.range(0) != 0;
    constexpr int kValues = 2 * 44096; // whole runs
    constexpr int kRun = 64;
    const std::vector<float> in = Noise(kValues, 7u);
    std::vector<float> low(kValues), dry(kValues), high(kValues), highDry(kValues);
    auto first = std::make_unique<LinearPhaseSplit>(11, 512, 2048);
    auto second = std::make_unique<LinearPhaseSplit>(11, 512, 2048);
    first->Design(100.0f, 200.0f, 44100.0f);
    second->Design(4000.0f, 5000.0f, 44100.0f);
    for (auto _ : state) {
        for (int i = 0; i < kValues; i += kRun) {
            if (paired) {
                first->ProcessPair(*second, &in[i], &low[i], &dry[i], &high[i], kRun, i & 1);
            } else {
                first->Process(&in[i], &low[i], &dry[i], kRun, i & 1);
                second->Process(&in[i], &high[i], &highDry[i], kRun, i & 1);
            }
        }
        benchmark::DoNotOptimize(low.data());
        benchmark::DoNotOptimize(high.data());
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_LinearPhaseSplitPair)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quorvane
