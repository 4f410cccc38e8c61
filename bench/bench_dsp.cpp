// Timings of the spectral building blocks. The stereo real FFT is timed beside its plain
// reference, its inverse beside the inverse through the forward routine it replaces, and,
// where FFTW is installed, beside FFTW's single-precision real-to-complex
// transform of the same two channels, so the ratio stands in one run. Compare medians of
// interleaved repetitions, which spread the machine's noise over both sides:
//   bench_dsp --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//             --benchmark_report_aggregates_only=true

#include "dsp/BiquadCascade.h"
#include "dsp/ClipperPairRun.h"
#include "dsp/EmphasisFilter.h"
#include "dsp/FftBandPassFilter.h"
#include "dsp/FrameReferences.h"
#include "dsp/LoudnessControl.h"
#include "dsp/MultibandDynamics.h"
#include "dsp/RealFft.h"
#include "dsp/RealFftTables.h"
#include "dsp/SpectralClipper.h"
#include "dsp/SpectralRestorer.h"
#include "dsp/StereoImageKernels.h"
#include "dsp/StereoImageProcessor.h"
#include "dsp/TruePeakLimiter.h"
#include "dsp/TruePeakMeter.h"
#include "dsp/VectorOps.h"
#include "dsp/VectorOpsAvx.h"

#include "BenchSignals.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#ifdef QUORVANE_HAVE_FFTW
#include <fftw3.h>
#endif

namespace quorvane {
namespace {

using namespace simd;

using bench::Noise;
using bench::NoiseFrames;

template <void (*transform)(SpectrumFrame*, int)> void TimeTransform(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int size = 1 << m;
    const std::vector<SpectrumFrame> input = NoiseFrames(size);
    std::vector<SpectrumFrame> frames = input;
    PrepareRealFft();
    for (auto _ : state) {
        // The transform works in place and overwrites its input: restore it, whole frames
        // (the imaginary slots are ignored) so the restore weighs little beside the transform.
        for (int n = 0; n < size; ++n) {
            Store(&frames[n].leftReal, Load(&input[n].leftReal));
        }
        transform(frames.data(), m);
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(size),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RealFft(benchmark::State& state) {
    TimeTransform<RealFft>(state);
}
void BM_RealFftReference(benchmark::State& state) {
    TimeTransform<RealFftReference>(state);
}

BENCHMARK(BM_RealFft)->DenseRange(8, 13)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RealFftReference)->DenseRange(8, 13)->Unit(benchmark::kMicrosecond);

// ---- inverse for real signals ----

// The synthesis inverse as it was done through the forward routine: mirror the upper half,
// Re + Im in, transform, (Re + Im) / N out. The baseline of InverseRealFft.
void IdentityInverse(SpectrumFrame* bins, int m) {
    const int size = 1 << m;
    for (int k = size / 2 + 1; k < size; ++k) {
        const Float4 partner = Load(&bins[size - k].leftReal);
        Store(&bins[k].leftReal, Sub(partner, SwapPairs(partner)));
    }
    for (int k = 0; k <= size / 2; ++k) {
        const Float4 bin = Load(&bins[k].leftReal);
        Store(&bins[k].leftReal, Add(bin, SwapPairs(bin)));
    }
    RealFft(bins, m);
    const Float4 inverseSize =
        And(Broadcast(1.0f / static_cast<float>(size)), LaneMask<1, 0, 1, 0>());
    for (int k = 0; k < size; ++k) {
        const Float4 bin = Load(&bins[k].leftReal);
        Store(&bins[k].leftReal, Mul(Add(bin, SwapPairs(bin)), inverseSize));
    }
}

void DedicatedInverse(SpectrumFrame* bins, int m) {
    InverseRealFft(bins, m, 1.0f / static_cast<float>(1 << m));
}

template <void (*inverse)(SpectrumFrame*, int)> void TimeInverse(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int size = 1 << m;
    std::vector<SpectrumFrame> input = NoiseFrames(size);
    RealFft(input.data(), m);
    std::vector<SpectrumFrame> bins = input;
    for (auto _ : state) {
        // Both inverses overwrite the bins they read: restore bins 0 .. N/2. A vector loop,
        // not std::copy: the library copy can run at a few GB/s for some distances between
        // the two buffers on some processors, and would then outweigh the transform.
        for (int k = 0; k <= size / 2; ++k) {
            Store(&bins[k].leftReal, Load(&input[k].leftReal));
        }
        inverse(bins.data(), m);
        benchmark::DoNotOptimize(bins.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(size),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_InverseThroughForward(benchmark::State& state) {
    TimeInverse<IdentityInverse>(state);
}
void BM_InverseRealFft(benchmark::State& state) {
    TimeInverse<DedicatedInverse>(state);
}

BENCHMARK(BM_InverseThroughForward)->DenseRange(8, 13)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InverseRealFft)->DenseRange(8, 13)->Unit(benchmark::kMicrosecond);

// ---- the kernels behind RealFft and InverseRealFft, each forced ----

// RealFft picks the AVX kernel where the processor has it; both are timed here side by
// side whatever the pick, so their ratio stands in one run.
void VectorForward(SpectrumFrame* data, int m) {
    fft_detail::VectorKernel(data, m, fft_detail::TablesForSize(m));
}
void VectorInverse(SpectrumFrame* data, int m) {
    fft_detail::InverseVectorKernel(data, m, fft_detail::TablesForSize(m),
                                    1.0f / static_cast<float>(1 << m));
}
#if QUORVANE_VECTORS_AVX
void AvxForward(SpectrumFrame* data, int m) {
    fft_detail::AvxKernel(data, m, fft_detail::TablesForSize(m));
}
void AvxInverse(SpectrumFrame* data, int m) {
    fft_detail::InverseAvxKernel(data, m, fft_detail::TablesForSize(m),
                                 1.0f / static_cast<float>(1 << m));
}
#endif

void BM_RealFftVectorKernel(benchmark::State& state) {
    TimeTransform<VectorForward>(state);
}
void BM_InverseVectorKernel(benchmark::State& state) {
    TimeInverse<VectorInverse>(state);
}
BENCHMARK(BM_RealFftVectorKernel)->DenseRange(8, 13)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InverseVectorKernel)->DenseRange(8, 13)->Unit(benchmark::kMicrosecond);

#if QUORVANE_VECTORS_AVX
void BM_RealFftAvxKernel(benchmark::State& state) {
    if (!simd::CpuHasAvx()) {
        state.SkipWithError("this processor has no AVX");
        return;
    }
    TimeTransform<AvxForward>(state);
}
void BM_InverseAvxKernel(benchmark::State& state) {
    if (!simd::CpuHasAvx()) {
        state.SkipWithError("this processor has no AVX");
        return;
    }
    TimeInverse<AvxInverse>(state);
}
BENCHMARK(BM_RealFftAvxKernel)->DenseRange(8, 13)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InverseAvxKernel)->DenseRange(8, 13)->Unit(benchmark::kMicrosecond);
#endif

// ---- the inverse of a low-pass band: bins kept .. N/2 zero ----

// Args: log2 N, kept bins. The full kernel on the same band-limited spectrum is the baseline
// (kept = N/2 + 1 runs the full inverse through the bounded entry).
template <fft_detail::InverseBoundedKernel kernel>
void TimeBoundedInverse(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int size = 1 << m;
    const int kept = std::min(static_cast<int>(state.range(1)), size / 2 + 1);
    std::vector<SpectrumFrame> input = NoiseFrames(size);
    RealFft(input.data(), m);
    for (int k = kept; k <= size / 2; ++k) {
        input[k] = {0.0f, 0.0f, 0.0f, 0.0f};
    }
    std::vector<SpectrumFrame> bins = input;
    const float scale = 1.0f / static_cast<float>(size);
    for (auto _ : state) {
        for (int k = 0; k <= size / 2; ++k) {
            Store(&bins[k].leftReal, Load(&input[k].leftReal));
        }
        kernel(bins.data(), m, fft_detail::TablesForSize(m), scale, kept);
        benchmark::DoNotOptimize(bins.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(size),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BoundedArgs(benchmark::internal::Benchmark* bench) {
    for (int m = 10; m <= 13; ++m) {
        for (const int kept : {2, 24, 8193}) {
            bench->Args({m, kept});
        }
    }
}

void BM_InverseVectorKernelBounded(benchmark::State& state) {
    TimeBoundedInverse<fft_detail::InverseVectorKernelBounded>(state);
}
BENCHMARK(BM_InverseVectorKernelBounded)->Apply(BoundedArgs)->Unit(benchmark::kMicrosecond);

#if QUORVANE_VECTORS_AVX
void BM_InverseAvxKernelBounded(benchmark::State& state) {
    if (!simd::CpuHasAvx()) {
        state.SkipWithError("this processor has no AVX");
        return;
    }
    TimeBoundedInverse<fft_detail::InverseAvxKernelBounded>(state);
}
BENCHMARK(BM_InverseAvxKernelBounded)->Apply(BoundedArgs)->Unit(benchmark::kMicrosecond);
#endif
// ---- the analysis frame of a block stage: written out and transformed, or read in place ----

// The sources of a frame with half overlap (a band filter's usual layout), and the frame
// written into the real slots the way the base's fill does it.
struct BenchFrame {
    explicit BenchFrame(int m)
        : frames(1 << m), ov(frames / 2), tail(Noise(static_cast<std::size_t>(frames), 3u)),
          block(Noise(static_cast<std::size_t>(frames), 4u)), window(frames / 2) {
        for (int i = 0; i < ov; ++i) {
            window[i] = static_cast<float>(i) / static_cast<float>(ov);
        }
    }
    AnalysisFrame Frame() { return {tail.data(), block.data(), window.data(), 12.5f, -7.25f, ov}; }
    void Fill(SpectrumFrame* data) {
        const Float4 mean = Make(12.5f, 0.0f, -7.25f, 0.0f);
        const Float4 one = Broadcast(1.0f);
        const float* last = block.data() + 2 * (frames - 2 * ov);
        for (int i = 0; i < ov; ++i) {
            const Float4 w = Broadcast(window[i]);
            const Float4 rise = Make(tail[2 * i], 0.0f, tail[2 * i + 1], 0.0f);
            const Float4 fall = Make(last[2 * i], 0.0f, last[2 * i + 1], 0.0f);
            Store(&data[i].leftReal, Mul(Sub(rise, mean), w));
            Store(&data[frames - ov + i].leftReal, Mul(Sub(fall, mean), Sub(one, w)));
            tail[2 * i] = last[2 * i];
            tail[2 * i + 1] = last[2 * i + 1];
        }
    }
    int frames;
    int ov;
    std::vector<float> tail;
    std::vector<float> block;
    std::vector<float> window;
};

void BM_FilledFrameThenRealFft(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    BenchFrame frame(m);
    std::vector<SpectrumFrame> data(frame.frames);
    PrepareRealFft();
    for (auto _ : state) {
        frame.Fill(data.data());
        RealFft(data.data(), m);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
}
// Range 1: the bins bound (0: all).
void BM_RealFftOfFrame(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int bins = static_cast<int>(state.range(1));
    BenchFrame frame(m);
    std::vector<SpectrumFrame> data(frame.frames);
    PrepareRealFft();
    for (auto _ : state) {
        RealFftOfFrame(data.data(), m, frame.Frame(), bins);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FilledFrameThenRealFft)->DenseRange(10, 13)->Unit(benchmark::kMicrosecond);
// Bounds of low-pass band filters: about 20 bins at 850 Hz, N = 2048, 44.1 kHz.
BENCHMARK(BM_RealFftOfFrame)
    ->ArgsProduct({{10, 11, 12, 13}, {0}})
    ->Args({10, 12})
    ->Args({11, 20})
    ->Args({12, 40})
    ->Args({13, 80})
    ->Unit(benchmark::kMicrosecond);

#ifdef QUORVANE_HAVE_FFTW
// The same work with FFTW: two real channels of N samples to N/2 + 1 complex bins each,
// planned once with FFTW_MEASURE. The input copy mirrors the one in TimeTransform.
void BM_FftwRealToComplex(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int size = 1 << m;
    const int bins = size / 2 + 1;
    float* in = fftwf_alloc_real(2 * static_cast<std::size_t>(size));
    fftwf_complex* out = fftwf_alloc_complex(2 * static_cast<std::size_t>(bins));
    int sizes[1] = {size};
    fftwf_plan plan = fftwf_plan_many_dft_r2c(1, sizes, 2, in, nullptr, 1, size, out, nullptr, 1,
                                              bins, FFTW_MEASURE);
    const std::vector<float> input = Noise(2 * static_cast<std::size_t>(size), 1u);
    for (auto _ : state) {
        for (int n = 0; n < 2 * size; ++n) {
            in[n] = input[n];
        }
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(size),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    fftwf_free(in);
}
BENCHMARK(BM_FftwRealToComplex)->DenseRange(8, 13)->Unit(benchmark::kMicrosecond);
#endif

// ---- one block of each spectral class ----

// One ProcessBlock on a full input block of noise: analysis, the stage's work on the
// spectrum, synthesis into the ring. The block advances hopFloats / 2 frames of the stream;
// the realtime factor is that stretch at 44100 Hz over the time it takes.
// Streams one block of silence through the stage, so the timed blocks are ordinary ones and
// not the first block after a restart (which clears the stores every time).
void PassFirstBlock(ProcessingObject& stage) {
    const float silence[ProcessingObject::kChunkFloats] = {};
    if (stage.RingLength() == stage.hopFloats) {
        for (int i = 0; i < stage.hopFloats; i += ProcessingObject::kChunkFloats) {
            stage.PushChunk(silence);
        }
        return;
    }
    for (int i = 0; i < stage.hopFloats; ++i) {
        float x = 0.0f;
        stage.PushSample(x);
    }
}

// The input block filled from `values` through the pushes, up to its last chunk so that no
// block completes: the timed ProcessBlock then works on a block of noise.
void FillInputBlock(ProcessingObject& stage, const float* values) {
    for (int i = 0; i + ProcessingObject::kChunkFloats < stage.hopFloats;
         i += ProcessingObject::kChunkFloats) {
        stage.PushChunk(values + i);
    }
}

void TimeBlock(benchmark::State& state, ProcessingObject& stage) {
    PassFirstBlock(stage);
    const std::vector<float> noise = Noise(ProcessingObject::kBlockFloats, 2u);
    FillInputBlock(stage, noise.data());
    for (auto _ : state) {
        stage.ProcessBlock();
        benchmark::ClobberMemory();
    }
    const double frames = stage.hopFloats / 2.0;
    state.counters["ns_per_frame"] = benchmark::Counter(
        frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime_x"] =
        benchmark::Counter(frames / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: log2 N, overlap shift, clip stage on.
void BM_FftBandPassFilterBlock(benchmark::State& state) {
    auto filter = std::make_unique<FftBandPassFilter>();
    filter->SetFftSize(static_cast<int>(state.range(0)));
    filter->ConfigureBlocks(static_cast<int>(state.range(1)), false);
    filter->highpassOn = true;
    filter->clipLevel = state.range(2) != 0 ? 8000.0f : 0.0f;
    TimeBlock(state, *filter);
}
BENCHMARK(BM_FftBandPassFilterBlock)
    ->Args({11, 0, 0})
    ->Args({11, 0, 1})
    ->Args({12, 0, 0})
    ->Args({13, 0, 0})
    ->Args({13, 3, 0})
    ->Unit(benchmark::kMicrosecond);

// A low-pass band filter (range 1: its upper edge, Hz), whose analysis computes only the bins
// the ramp keeps; 15000 Hz keeps too many for that at these sizes.
void BM_FftBandPassFilterLowpassBlock(benchmark::State& state) {
    auto filter = std::make_unique<FftBandPassFilter>();
    filter->SetFftSize(static_cast<int>(state.range(0)));
    filter->ConfigureBlocks(0, false);
    filter->upperHz = static_cast<float>(state.range(1));
    TimeBlock(state, *filter);
}
BENCHMARK(BM_FftBandPassFilterLowpassBlock)
    ->Args({10, 850})
    ->Args({11, 220})
    ->Args({12, 120})
    ->Args({11, 15000})
    ->Unit(benchmark::kMicrosecond);

// Arguments: log2 N, overlap shift.
void BM_EmphasisFilterBlock(benchmark::State& state) {
    auto filter = std::make_unique<EmphasisFilter>(true);
    filter->SetFftSize(static_cast<int>(state.range(0)));
    filter->ConfigureBlocks(static_cast<int>(state.range(1)), true);
    TimeBlock(state, *filter);
}
BENCHMARK(BM_EmphasisFilterBlock)->Args({10, 1})->Args({11, 0})->Unit(benchmark::kMicrosecond);

// Arguments: log2 N, band layout, overlap shift. The chain's instances: the multiband
// compressor (11, 11, 1), the pre compressor (10, 3, 1), the noise gate (10, 8, 1).
void BM_MultibandDynamicsBlock(benchmark::State& state) {
    auto dynamics = std::make_unique<MultibandDynamics>(static_cast<int>(state.range(0)),
                                                        static_cast<int>(state.range(1)));
    dynamics->sampleRate = 44100.0f;
    dynamics->ConfigureBlocks(static_cast<int>(state.range(2)));
    TimeBlock(state, *dynamics);
}
BENCHMARK(BM_MultibandDynamicsBlock)
    ->Args({11, 11, 1})
    ->Args({10, 3, 1})
    ->Args({10, 8, 1})
    ->Unit(benchmark::kMicrosecond);

// Argument: azimuth correction on (1) or the image alone (0). The chain's size N = 1024,
// azimuth limit 60 (a search over 89 candidates of 88 bins at quality 1), the image with
// a phase amplifier and a width change.
void BM_StereoImageProcessorBlock(benchmark::State& state) {
    auto image = std::make_unique<StereoImageProcessor>();
    image->sampleRate = 44100.0f;
    image->SetFftSize(10);
    image->ConfigureBlocks(1);
    image->azimuthLimit = state.range(0) != 0 ? 60.0f : 0.0f;
    image->azimuthSpeed = 10.0f;
    image->phaseAmplifier = 2.0f;
    image->maxSeparation = 0.3f;
    image->widthAmplifier = 1.3f;
    TimeBlock(state, *image);
}
BENCHMARK(BM_StereoImageProcessorBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The image steps on the 511 bins of a 1024-point block, the vector kernel beside its plain
// reference, with every step on.
template <void (*shape)(SpectrumFrame*, int, int, const float*, const ImageSteps&,
                        const ImageTerms&)>
void TimeImageBins(benchmark::State& state) {
    constexpr int kBins = 512;
    const std::vector<float> values = Noise(4 * kBins, 5u);
    std::vector<SpectrumFrame> input(kBins);
    for (int k = 0; k < kBins; ++k) {
        input[k] = {values[4 * k], values[4 * k + 1], values[4 * k + 2], values[4 * k + 3]};
    }
    std::vector<SpectrumFrame> bins = input;
    std::vector<float> amplification(kBins, 2.0f);
    std::vector<std::vector<float>> t(5, std::vector<float>(kBins));
    const ImageTerms terms{t[0].data(), t[1].data(), t[2].data(), t[3].data(), t[4].data()};
    ImageSteps steps;
    steps.phase = steps.width = steps.extraPhase = steps.monoStereo = true;
    steps.separationGain = 0.8f;
    steps.maxAngle = 0.7f;
    steps.widthFactor = 1.3f;
    steps.rotationCos = 0.9f;
    steps.rotationSin = -0.43589f;
    steps.monoStereoValue = -0.3f;
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), bins.begin());
        shape(bins.data(), 1, kBins, amplification.data(), steps, terms);
        benchmark::DoNotOptimize(bins.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_bin"] = benchmark::Counter(
        kBins - 1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_ImageBins(benchmark::State& state) {
    TimeImageBins<ShapeImageBins>(state);
}
void BM_ImageBinsReference(benchmark::State& state) {
    TimeImageBins<ShapeImageBinsReference>(state);
}
BENCHMARK(BM_ImageBins)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageBinsReference)->Unit(benchmark::kMicrosecond);

// The azimuth search over 89 candidates of 88 bins (limit 60 at quality 1), the vector
// kernel beside its reference.
template <void (*search)(const float*, const float*, int, float, int, int, float*)>
void TimeSearchCosts(benchmark::State& state) {
    constexpr int kBins = 88, kHalf = 44;
    const std::vector<float> values = Noise(2 * kBins, 6u);
    std::vector<float> phases(kBins), weights(kBins), costs(2 * kHalf + 8);
    for (int k = 0; k < kBins; ++k) {
        phases[k] = values[k] * (1.5f / 32767.0f);
        weights[k] = std::fabs(values[kBins + k]);
    }
    for (auto _ : state) {
        search(phases.data(), weights.data(), kBins, 0.00225f, kHalf, 2 * kHalf + 1, costs.data());
        benchmark::DoNotOptimize(costs.data());
        benchmark::ClobberMemory();
    }
}
void BM_AzimuthSearchCosts(benchmark::State& state) {
    TimeSearchCosts<AzimuthSearchCosts>(state);
}
void BM_AzimuthSearchCostsReference(benchmark::State& state) {
    TimeSearchCosts<AzimuthSearchCostsReference>(state);
}
BENCHMARK(BM_AzimuthSearchCosts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AzimuthSearchCostsReference)->Unit(benchmark::kMicrosecond);

// One block of a linked pair: both objects analyse and limit, the second one assembles the
// stereo result and synthesizes it. The pair advances hopFloats / 2 stereo frames.
template <class Stage> void TimePair(benchmark::State& state, Stage& first, Stage& second) {
    PassFirstBlock(first);
    PassFirstBlock(second);
    const std::vector<float> processed = Noise(ProcessingObject::kBlockFloats, 3u);
    const std::vector<float> reference = Noise(ProcessingObject::kBlockFloats, 4u);
    std::vector<float> firstBlock(static_cast<std::size_t>(first.hopFloats));
    std::vector<float> secondBlock(firstBlock.size());
    for (std::size_t i = 0; i < firstBlock.size(); ++i) {
        // Each object: processed and reference interleaved; the processed one a little louder.
        const float x = (i & 1) == 0 ? 1.3f * processed[i] : reference[i];
        firstBlock[i] = x;
        secondBlock[i] = (i & 1) == 0 ? x : 0.8f * x;
    }
    FillInputBlock(first, firstBlock.data());
    FillInputBlock(second, secondBlock.data());
    for (auto _ : state) {
        first.ProcessBlock();
        second.ProcessBlock();
        benchmark::ClobberMemory();
    }
    const double frames = first.hopFloats / 2.0;
    state.counters["ns_per_frame"] = benchmark::Counter(
        frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime_x"] =
        benchmark::Counter(frames / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: log2 N, rangeMode x 10 (10: the plain rule, 15: the soft knee of the last
// extra-loudness pair), with the end ramp of an output filter at 15 kHz.
void BM_SpectralClipperPairBlock(benchmark::State& state) {
    const int log2Size = static_cast<int>(state.range(0));
    auto first = std::make_unique<SpectralClipper>(log2Size);
    auto second = std::make_unique<SpectralClipper>(log2Size);
    ClipperPair pair{first.get(), second.get()};
    pair.Configure(log2Size, 44100.0f);
    pair.Link();
    pair.ForBoth([&](SpectralClipper& c) {
        c.boundaryFactor = 0.0f;
        c.rangeMode = static_cast<float>(state.range(1)) / 10.0f;
        c.topLimitOn = true;
        c.topFrequency = 15250.0f;
    });
    TimePair(state, *first, *second);
}
BENCHMARK(BM_SpectralClipperPairBlock)
    ->Args({8, 10})
    ->Args({8, 15})
    ->Args({12, 10})
    ->Unit(benchmark::kMicrosecond);

// The stereo boost's reverb protection: the reference's analysis and the restorer, N = 256.
void BM_SpectralRestorerPairBlock(benchmark::State& state) {
    auto reference = std::make_unique<SpectralRestorer>(8);
    auto restorer = std::make_unique<SpectralRestorer>(8);
    reference->sampleRate = 44100.0f;
    restorer->sampleRate = 44100.0f;
    LinkRestorerPair(*reference, *restorer);
    TimePair(state, *reference, *restorer);
}
BENCHMARK(BM_SpectralRestorerPairBlock)->Unit(benchmark::kMicrosecond);

// ---- streaming: the runs beside the value-by-value path ----

// The streaming cost alone: objects whose block is the base's pure delay, fed a stream of
// noise in runs of `range(0)` values as the level stages feed them (64: one block of the
// block stage), by runs or by the single operations value by value.
class CopyingObject : public ProcessingObject {
public:
    CopyingObject() {
        SetSizeFields(11);
        ConfigureBlocks(0);
        buffersValid = true;
    }
};

class CopyingClipper : public SpectralClipper {
public:
    CopyingClipper() : SpectralClipper(11) { buffersValid = true; }
    void ProcessBlock() override { ProcessingObject::ProcessBlock(); }
};

constexpr std::size_t kStreamFloats = 1 << 16;

void CountValues(benchmark::State& state) {
    state.counters["ns_per_value"] = benchmark::Counter(
        static_cast<double>(kStreamFloats),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <bool runs> void TimePushSample(benchmark::State& state) {
    const int run = static_cast<int>(state.range(0));
    auto object = std::make_unique<CopyingObject>();
    const std::vector<float> noise = Noise(kStreamFloats, 6u);
    std::vector<float> values(kStreamFloats);
    for (auto _ : state) {
        std::copy(noise.begin(), noise.end(), values.begin());
        for (std::size_t i = 0; i < kStreamFloats; i += static_cast<std::size_t>(run)) {
            if constexpr (runs) {
                object->PushSampleSpan(values.data() + i, run);
            } else {
                for (int j = 0; j < run; ++j) {
                    object->PushSample(values[i + static_cast<std::size_t>(j)]);
                }
            }
        }
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    CountValues(state);
}
void BM_PushSampleValues(benchmark::State& state) {
    TimePushSample<false>(state);
}
void BM_PushSampleSpan(benchmark::State& state) {
    TimePushSample<true>(state);
}
BENCHMARK(BM_PushSampleValues)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushSampleSpan)->Arg(64)->Unit(benchmark::kMicrosecond);

template <bool runs> void TimeClipperPairStream(benchmark::State& state) {
    const int run = static_cast<int>(state.range(0));
    auto first = std::make_unique<CopyingClipper>();
    auto second = std::make_unique<CopyingClipper>();
    ClipperPair pair{first.get(), second.get()};
    pair.Link();
    pair.ForBoth([](SpectralClipper& c) { c.active = true; });
    const std::vector<float> noise = Noise(kStreamFloats, 7u);
    const std::vector<float> references = Noise(kStreamFloats, 8u);
    std::vector<float> values(kStreamFloats);
    for (auto _ : state) {
        std::copy(noise.begin(), noise.end(), values.begin());
        for (std::size_t i = 0; i < kStreamFloats; i += static_cast<std::size_t>(run)) {
            if constexpr (runs) {
                PairThrough(pair, values.data() + i, references.data() + i, nullptr, run,
                            static_cast<int>(i & 1));
            } else {
                for (std::size_t j = i; j < i + static_cast<std::size_t>(run); ++j) {
                    values[j] = pair.Process(values[j], references[j], static_cast<int>(j & 1));
                }
            }
        }
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    CountValues(state);
}
void BM_ClipperPairValues(benchmark::State& state) {
    TimeClipperPairStream<false>(state);
}
void BM_PairThrough(benchmark::State& state) {
    TimeClipperPairStream<true>(state);
}
BENCHMARK(BM_ClipperPairValues)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairThrough)->Arg(64)->Unit(benchmark::kMicrosecond);

// ---- the multiband level control, vectorised and plain ----

// The level control of one block alone, on band signals of noise at twice the band targets
// (so the gains keep reducing and recovering): the kernel the processor gets (8-float where
// it has AVX, the 4-float one in the AVX encoding for one or two bands), the 4-float kernel
// on the build's vector path and the plain reference side by side.
// Arguments: log2 N, band layout, overlap shift, stereo boost on; the chain's multiband
// compressor (11, 11, 1, 0), stereo boost (10, 11, 1, 1), pre compressor (10, 3, 1, 0) and
// noise gate (10, 8, 1, 0).
template <void (MultibandDynamics::*control)()> void TimeLevelControl(benchmark::State& state) {
    auto dynamics = std::make_unique<MultibandDynamics>(static_cast<int>(state.range(0)),
                                                        static_cast<int>(state.range(1)));
    dynamics->sampleRate = 44100.0f;
    dynamics->ConfigureBlocks(static_cast<int>(state.range(2)));
    dynamics->boostOn = state.range(3) != 0;
    const int floats = 2 * (dynamics->fftSize - dynamics->overlap);
    const std::vector<float> noise = Noise(static_cast<std::size_t>(floats), 7u);
    for (int b = 1; b <= dynamics->BandCount(); ++b) {
        dynamics->effectiveTarget[b] = dynamics->targetLevel[b];
        const float scale = 2.0f * std::max(dynamics->targetLevel[b], 100.0f) / 32767.0f;
        for (int i = 0; i < floats; ++i) {
            dynamics->bandTime[b][i] = scale * noise[(i + 97 * b) % floats];
        }
    }
    for (auto _ : state) {
        (dynamics.get()->*control)();
        benchmark::ClobberMemory();
    }
    const double frames = floats / 2.0;
    state.counters["ns_per_frame"] = benchmark::Counter(
        frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_LevelControl(benchmark::State& state) {
    TimeLevelControl<&MultibandDynamics::ControlLevels>(state);
}
void BM_LevelControlFourFloat(benchmark::State& state) {
    TimeLevelControl<&MultibandDynamics::ControlLevelsFourFloat>(state);
}
void BM_LevelControlReference(benchmark::State& state) {
    TimeLevelControl<&MultibandDynamics::ControlLevelsReference>(state);
}
BENCHMARK(BM_LevelControl)
    ->Args({11, 11, 1, 0})
    ->Args({10, 11, 1, 1})
    ->Args({10, 3, 1, 0})
    ->Args({10, 8, 1, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LevelControlFourFloat)
    ->Args({11, 11, 1, 0})
    ->Args({10, 11, 1, 1})
    ->Args({10, 3, 1, 0})
    ->Args({10, 8, 1, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LevelControlReference)
    ->Args({11, 11, 1, 0})
    ->Args({10, 11, 1, 1})
    ->Args({10, 3, 1, 0})
    ->Args({10, 8, 1, 0})
    ->Unit(benchmark::kMicrosecond);

// Two crossover low-passes (sixth order with the all-pass: four sections each) over one block
// of 1920 stereo frames: one after the other (argument 0) or side by side (1).
void BM_CrossoverCascades(benchmark::State& state) {
    constexpr int kFrames = 1920;
    BiquadCascade first;
    BiquadCascade second;
    first.DesignButterworth(FilterKind::lowpass, 6, 150.0, 44100.0);
    first.AppendAllpass(180.0, 44100.0);
    second.DesignButterworth(FilterKind::lowpass, 6, 420.0, 44100.0);
    second.AppendAllpass(500.0, 44100.0);
    std::mt19937 generator(3u);
    std::uniform_real_distribution<float> level(-20000.0f, 20000.0f);
    std::vector<float> input(2 * kFrames);
    for (float& v : input) {
        v = level(generator);
    }
    std::vector<float> firstOut(input.size()), secondOut(input.size());
    const bool paired = state.range(0) != 0;
    for (auto _ : state) {
        if (paired) {
            BiquadCascade::ProcessPair(first, second, input.data(), firstOut.data(),
                                       secondOut.data(), kFrames);
        } else {
            first.Process(input.data(), firstOut.data(), kFrames);
            second.Process(input.data(), secondOut.data(), kFrames);
        }
        benchmark::DoNotOptimize(firstOut.data());
        benchmark::DoNotOptimize(secondOut.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_CrossoverCascades)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Five crossover low-passes over one block of 1536 stereo frames, as the chain's multiband
// compressor has them: four of four sections, the fourth of two (a design of lower order,
// as a crossover whose look-ahead does not fit the overlap takes). Argument 0 pairs
// neighbours (the third, the fourth and the fifth then run alone), 1 groups them by section
// count (two pairs and the fourth alone).
void BM_CrossoverGroup(benchmark::State& state) {
    constexpr int kFrames = 1536;
    constexpr int kCount = 5;
    std::vector<BiquadCascade> cascades(kCount);
    for (int c = 0; c < kCount; ++c) {
        const double cutoff = 150.0 * std::pow(2.5, c);
        BiquadCascade& cascade = cascades[static_cast<std::size_t>(c)];
        cascade.DesignButterworth(FilterKind::lowpass, c == 3 ? 4 : 6, cutoff, 44100.0);
        if (c != 3) {
            cascade.AppendAllpass(1.2 * cutoff, 44100.0);
        }
    }
    std::mt19937 generator(5u);
    std::uniform_real_distribution<float> level(-20000.0f, 20000.0f);
    std::vector<float> input(2 * kFrames);
    for (float& v : input) {
        v = level(generator);
    }
    std::vector<std::vector<float>> outputs(kCount, std::vector<float>(input.size()));
    BiquadCascade* members[kCount];
    float* targets[kCount];
    for (int c = 0; c < kCount; ++c) {
        members[c] = &cascades[static_cast<std::size_t>(c)];
        targets[c] = outputs[static_cast<std::size_t>(c)].data();
    }
    const bool grouped = state.range(0) != 0;
    for (auto _ : state) {
        if (grouped) {
            BiquadCascade::ProcessGroup(members, kCount, input.data(), targets, kFrames);
        } else {
            for (int c = 0; c + 1 < kCount; c += 2) {
                BiquadCascade::ProcessPair(*members[c], *members[c + 1], input.data(), targets[c],
                                           targets[c + 1], kFrames);
            }
            members[kCount - 1]->Process(input.data(), targets[kCount - 1], kFrames);
        }
        benchmark::DoNotOptimize(targets[0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames * kCount);
}
BENCHMARK(BM_CrossoverGroup)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The spectral clipper's range sums over the bins of a 4096-point transform at 44.1 kHz (the
// six ranges' edges as the clipper draws them), beside the range-after-range reference.
template <void (*sums)(const float*, const float*, const int*, const int*, double*, double*)>
void TimeRangeSums(benchmark::State& state) {
    constexpr int kRanges = SpectralClipper::kRanges;
    const int edges[kRanges + 1] = {0, 1, 16, 32, 511, 1022, 2048};
    const std::vector<float> processed = Noise(2048, 3u);
    const std::vector<float> reference = Noise(2048, 5u);
    for (auto _ : state) {
        double processedSums[kRanges] = {};
        double referenceSums[kRanges] = {};
        sums(processed.data(), reference.data(), edges, edges + 1, processedSums, referenceSums);
        benchmark::DoNotOptimize(processedSums);
        benchmark::DoNotOptimize(referenceSums);
    }
}
void BM_RangeSums(benchmark::State& state) {
    TimeRangeSums<&SpectralClipper::RangeSums>(state);
}
void BM_RangeSumsReference(benchmark::State& state) {
    TimeRangeSums<&SpectralClipper::RangeSumsReference>(state);
}
BENCHMARK(BM_RangeSums)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangeSumsReference)->Unit(benchmark::kMicrosecond);

// The pair stages' bin magnitudes of a 4096-point transform's bins 0 .. N/2: the kernel the
// processor gets (8 bins per step where it has AVX).
struct PairKernels : SpectralPairStage {
    using SpectralPairStage::SlotMagnitudes;
};
void BM_SlotMagnitudes(benchmark::State& state) {
    constexpr int kBins = 2049;
    const std::vector<float> noise = Noise(4 * kBins, 6u);
    std::vector<SpectrumFrame> bins(kBins);
    for (int k = 0; k < kBins; ++k) {
        bins[k] = {noise[4 * k], noise[4 * k + 1], noise[4 * k + 2], noise[4 * k + 3]};
    }
    std::vector<float> left(kBins + 4);
    std::vector<float> right(kBins + 4);
    for (auto _ : state) {
        PairKernels::SlotMagnitudes(bins.data(), kBins, left.data(), right.data());
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SlotMagnitudes)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quorvane
