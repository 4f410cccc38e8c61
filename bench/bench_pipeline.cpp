// The whole chain, value by value, on the fixed test programme: the realtime factor (audio
// seconds per CPU second, one core) with the built-in defaults (and with the loudness target
// on as well, and without the true-peak ceiling), with a heavy block-stage
// preset, with the stereo image stages at work, with a loud preset of every level stage,
// with the FM transmitter and its direct output at 176.4 kHz (also with the BS.412 power
// control and the composite clipper), and with every stage off as the baseline; then the
// level stages' window analyses, each beside its plain reference; and the final limiter alone,
// its band split's loops beside their reference.

#include "pipeline/AnalysisReferences.h"
#include "pipeline/ExtraLoudnessClipper.h"
#include "pipeline/FinalLimiter.h"
#include "pipeline/Processor.h"
#include "pipeline/TwoBandLookaheadLimiter.h"
#include "tools/PassThrough.h"
#include "tools/ProgrammeSignal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr double kSeconds = 5.0;
constexpr float kRate = 44100.0f;

const std::vector<float>& Programme() {
    static const std::vector<float> programme = [] {
        const std::vector<std::int16_t> values = quorvane::MakeProgramme(kSeconds, 44100);
        return std::vector<float>(values.begin(), values.end());
    }();
    return programme;
}

// Takes the composite as a sound card would, and keeps the optimiser from dropping it.
class DiscardingSink : public quorvane::MultiplexSink {
public:
    void deliver(float value) override { sum += value; }
    // A run as a device buffer takes it: the same sum in the same order.
    void deliverSpan(const float* values, int count) override {
        for (int i = 0; i < count; ++i) {
            sum += values[i];
        }
    }
    float sum = 0.0f;
};

void Prime(quorvane::Processor& processor) {
    float value = 0.0f;
    processor.ProcessSample(value, kRate, true);
    for (int i = 1; i < 20000; ++i) {
        processor.ProcessSample(value, kRate, false);
    }
}

// The chain value by value (runLength 0, ProcessSample) or in runs of runLength values
// (ProcessRun, as the run loop's batches of 1024 would take them); primed, when given, runs
// once after the chain is primed.
void RunProgramme(benchmark::State& state, void (*configure)(quorvane::Processor&),
                  void (*primed)(quorvane::Processor&) = nullptr, int runLength = 0) {
    const std::vector<float>& programme = Programme();
    auto processor = std::make_unique<quorvane::Processor>();
    DiscardingSink multiplex;
    processor->transmitter.sink = &multiplex;
    if (configure) {
        configure(*processor);
    }
    Prime(*processor);
    if (primed) {
        primed(*processor);
    }
    float sink = 0.0f;
    std::vector<float> run(static_cast<std::size_t>(runLength));
    for (auto _ : state) {
        if (runLength == 0) {
            for (const float input : programme) {
                float value = input;
                processor->ProcessSample(value, kRate, false);
                sink += value;
            }
        } else {
            for (std::size_t i = 0; i < programme.size(); i += run.size()) {
                const std::size_t count = std::min(run.size(), programme.size() - i);
                std::copy_n(programme.begin() + static_cast<std::ptrdiff_t>(i), count, run.begin());
                processor->ProcessRun(run.data(), static_cast<int>(count), kRate, false);
                for (std::size_t k = 0; k < count; ++k) {
                    sink += run[k];
                }
            }
        }
        benchmark::DoNotOptimize(sink);
        benchmark::DoNotOptimize(multiplex.sum);
    }
    state.counters["time_per_value"] = benchmark::Counter(
        static_cast<double>(programme.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// Every block stage that this build has, at the best quality: quality level 0 (largest
// overlaps) and the very-high-quality multiband transform.
void HeavyPreset(quorvane::Processor& p) {
    quorvane::Parameters& a = p.parameters;
    a.quality = 0;
    a.multibandVeryHighQuality = true;
    a.noiseGateEnabled = true;
    a.preCompressorEnabled = true;
    a.multibandEnabled = true;
    a.stereoEnabled = true;
    a.stereoBoostEnabled = true;
    a.reverbProtectionEnabled = true; // gives the boost its own object
    a.singlebandEnabled = true;
    a.outputFilterEnabled = true;
}

// Every per-value level stage at the best quality: "Extra loudness" 3 (with its two-band
// pre-processor), bass protection with a deep-bass boost and two steps, deep-bass protection,
// quality level 0, on top of the built-in defaults.
void LoudPreset(quorvane::Processor& p) {
    quorvane::Parameters& a = p.parameters;
    a.quality = 0;
    a.extraLoudness = 2.0f; // the file's "Extra loudness" minus 1
    a.bassProtectionEnabled = true;
    a.bassProtectionTwoSteps = true;
    a.bassProtectionDeepBassBoost = 50.0f;
    a.deepBassProtectionEnabled = true;
}

// The built-in defaults with the stereo stages doing real work: azimuth correction, the
// image (phase amplifier, width) after the stereo boost, and the boost's reverb protection.
void StereoImagePreset(quorvane::Processor& p) {
    quorvane::Parameters& a = p.parameters;
    a.stereoEnabled = true;
    a.azimuthEnabled = true;
    a.imageEnabled = true;
    a.stereoBoostEnabled = true;
    a.reverbProtectionEnabled = true;
    quorvane::StereoImageProcessor& image = *p.imageProcessor;
    image.azimuthLimit = 60.0f;
    image.azimuthSpeed = 10.0f;
    image.phaseAmplifier = 2.0f;
    image.maxSeparation = 0.3f;
    image.widthAmplifier = 1.3f;
}

// The defaults with the FM transmitter on: stereo encoder, hard limit, MPX oversampling
// following the quality level, and the direct output at 4 x 44.1 kHz into a sink.
void FmDirect(quorvane::Processor& p) {
    quorvane::Parameters& a = p.parameters;
    a.fmEnabled = true;
    a.stereoEncoderEnabled = true;
    a.hardLimitOutput = true;
    a.mpxOversamplingMode = 1;
    p.parameters.directOutputEnabled = true;
    p.parameters.hostOutput = quorvane::FmTransmitterStage::hostNormal;
}

// The same at the best quality with the overdrive limiter.
void FmDirectHeavy(quorvane::Processor& p) {
    FmDirect(p);
    p.parameters.quality = 0;
    p.parameters.overdriveVolume = 1.5f;
}

// The FM direct output kept legal: the BS.412 power control and the composite clipper, 3 dB
// into it, beside the pilot and RDS protection that every stereo multiplex has.
void FmDirectLegal(quorvane::Processor& p) {
    FmDirect(p);
    quorvane::Parameters& parameters = p.parameters;
    parameters.mpxPowerLimitEnabled = true;
    parameters.mpxPowerLimitDbr = 0.0f;
    parameters.mpxClipperEnabled = true;
    parameters.mpxClipperDriveDb = 3.0f;
}

void BM_ProcessSampleDefaults(benchmark::State& state) {
    RunProgramme(state, nullptr);
}
// The defaults (true-peak ceiling included) with the loudness target on as well.
void BM_ProcessSampleLoudnessTarget(benchmark::State& state) {
    RunProgramme(state, [](quorvane::Processor& p) { p.parameters.loudnessTargetEnabled = true; });
}
// The defaults without the true-peak ceiling: the reference that the ceiling's cost is read
// against (the stage is switched off once the refresh has run, so nothing else changes).
void BM_ProcessSampleNoCeiling(benchmark::State& state) {
    RunProgramme(state, nullptr, [](quorvane::Processor& p) { p.truePeakStage = false; });
}
void BM_ProcessSampleHeavy(benchmark::State& state) {
    RunProgramme(state, HeavyPreset);
}
void BM_ProcessSampleLoud(benchmark::State& state) {
    RunProgramme(state, LoudPreset);
}
void BM_ProcessSampleStereoImage(benchmark::State& state) {
    RunProgramme(state, StereoImagePreset);
}
void BM_ProcessSampleFmDirect(benchmark::State& state) {
    RunProgramme(state, FmDirect);
}
void BM_ProcessSampleFmDirectHeavy(benchmark::State& state) {
    RunProgramme(state, FmDirectHeavy);
}
void BM_ProcessSampleFmDirectLegal(benchmark::State& state) {
    RunProgramme(state, FmDirectLegal);
}
void BM_ProcessSamplePassThrough(benchmark::State& state) {
    RunProgramme(state, quorvane::ConfigurePassThrough);
}

BENCHMARK(BM_ProcessSampleDefaults)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSampleLoudnessTarget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSampleNoCeiling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSampleHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSampleLoud)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSampleStereoImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSampleFmDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSampleFmDirectHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSampleFmDirectLegal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSamplePassThrough)->Unit(benchmark::kMillisecond);

// The same chains in runs of 1024 values, beside the value-by-value calls above.
constexpr int kRunLength = 1024;
void BM_ProcessRunDefaults(benchmark::State& state) {
    RunProgramme(state, nullptr, nullptr, kRunLength);
}
void BM_ProcessRunHeavy(benchmark::State& state) {
    RunProgramme(state, HeavyPreset, nullptr, kRunLength);
}
void BM_ProcessRunLoud(benchmark::State& state) {
    RunProgramme(state, LoudPreset, nullptr, kRunLength);
}
void BM_ProcessRunFmDirect(benchmark::State& state) {
    RunProgramme(state, FmDirect, nullptr, kRunLength);
}
BENCHMARK(BM_ProcessRunDefaults)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessRunHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessRunLoud)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessRunFmDirect)->Unit(benchmark::kMillisecond);

// The level stages' window analyses alone, each beside its plain reference: the extra-loudness
// clipper's high band (1024 magnitudes of a beat, so the beat's clip runs as well) and mix (512
// frames), and the two-band pre-processor's window at the chain's lengths (N 2048, S 256).
// Rings of fixed-seed noise; ns_per_analysis is the time of one analysis of one channel.
std::vector<float> AnalysisNoise(std::size_t count, float amplitude) {
    std::vector<float> values(count);
    std::uint32_t state = 12345u;
    for (float& v : values) {
        state = state * 1664525u + 1013904223u;
        v = amplitude * (static_cast<float>(state >> 8) * 0x1p-23f - 1.0f);
    }
    return values;
}

template <void (*analyze)(quorvane::ExtraLoudnessClipper&, int)>
void TimeClipperAnalysis(benchmark::State& state) {
    using XL = quorvane::ExtraLoudnessClipper;
    auto xl = std::make_unique<XL>();
    const std::vector<float> noise = AnalysisNoise(XL::kAheadFrames, 800.0f);
    for (int i = 0; i < XL::kAheadFrames; ++i) {
        const auto at = static_cast<std::size_t>(i);
        xl->highRing[0][at] = i % 37 == 3 ? 30000.0f : noise[at];
        if (i < XL::kMixFrames) {
            xl->mixSumRing[0][at] = 40.0f * noise[at];
            xl->mixHighRing[0][at] = 20.0f * noise[(at * 7) % noise.size()];
        }
    }
    xl->periodicCount[0] = 4;
    xl->periodic[0] = true;
    for (auto _ : state) {
        analyze(*xl, 0);
        // The beat stays detected: every analysis takes the same path.
        xl->periodicCount[0] = 4;
        benchmark::DoNotOptimize(xl->highGainStep[0]);
        benchmark::DoNotOptimize(xl->mixGainStep[0]);
    }
    state.counters["ns_per_analysis"] = benchmark::Counter(
        1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void AnalyzeHighBand(quorvane::ExtraLoudnessClipper& xl, int c) {
    xl.AnalyzeHighBand(c);
}
void AnalyzeMix(quorvane::ExtraLoudnessClipper& xl, int c) {
    xl.AnalyzeMix(c);
}
void BM_AnalyzeHighBand(benchmark::State& state) {
    TimeClipperAnalysis<AnalyzeHighBand>(state);
}
void BM_AnalyzeHighBandReference(benchmark::State& state) {
    TimeClipperAnalysis<quorvane::AnalyzeHighBandReference>(state);
}
void BM_AnalyzeMix(benchmark::State& state) {
    TimeClipperAnalysis<AnalyzeMix>(state);
}
void BM_AnalyzeMixReference(benchmark::State& state) {
    TimeClipperAnalysis<quorvane::AnalyzeMixReference>(state);
}

template <void (*analyze)(quorvane::TwoBandLookaheadLimiter&)>
void TimeLimiterAnalysis(benchmark::State& state) {
    auto limiter = std::make_unique<quorvane::TwoBandLookaheadLimiter>();
    limiter->windowLength = 2048;
    limiter->analysisStep = 256;
    limiter->Configure();
    const std::vector<float> noise = AnalysisNoise(2 * 2048, 30000.0f);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        limiter->lowPartRing[i] = noise[i];
        limiter->highPartRing[i] = 0.5f * noise[(i * 7) % noise.size()];
    }
    limiter->writePos = 2; // the window straddles the end of the rings
    for (auto _ : state) {
        analyze(*limiter);
        benchmark::DoNotOptimize(limiter->highLevelStep[0]);
    }
    state.counters["ns_per_analysis"] = benchmark::Counter(
        2.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void Analyze(quorvane::TwoBandLookaheadLimiter& limiter) {
    limiter.Analyze();
}
void BM_TwoBandAnalyze(benchmark::State& state) {
    TimeLimiterAnalysis<Analyze>(state);
}
void BM_TwoBandAnalyzeReference(benchmark::State& state) {
    TimeLimiterAnalysis<quorvane::AnalyzeReference>(state);
}

BENCHMARK(BM_AnalyzeHighBand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalyzeHighBandReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalyzeMix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalyzeMixReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoBandAnalyze)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoBandAnalyzeReference)->Unit(benchmark::kMicrosecond);

// The final limiter alone, as the chain runs it at quality 1: its band split (argument 0) or
// the whole limiter with its clipper pairs (1), on loud fixed-seed noise in blocks of the
// level stages' length; ns_per_value is the time of one value.
void BM_FinalLimiterBlocks(benchmark::State& state) {
    std::vector<std::unique_ptr<quorvane::FftBandPassFilter>> filters;
    for (int i = 0; i < 5; ++i) {
        filters.push_back(std::make_unique<quorvane::FftBandPassFilter>());
    }
    std::vector<std::unique_ptr<quorvane::SpectralClipper>> pairObjects;
    for (int i = 0; i < 6; ++i) {
        pairObjects.push_back(std::make_unique<quorvane::SpectralClipper>(11));
    }
    auto limiter = std::make_unique<quorvane::FinalLimiter>();
    limiter->lowSplit = filters[0].get();
    limiter->lowSmooth = filters[1].get();
    limiter->midSplit = filters[2].get();
    limiter->midSmooth = filters[3].get();
    limiter->highSmooth = filters[4].get();
    quorvane::ClipperPair* pairs[] = {&limiter->clipPair1, &limiter->clipPair2,
                                      &limiter->clipPair3};
    for (int p = 0; p < 3; ++p) {
        *pairs[p] = quorvane::ClipperPair{pairObjects[2 * static_cast<std::size_t>(p)].get(),
                                          pairObjects[2 * static_cast<std::size_t>(p) + 1].get()};
        pairs[p]->Link();
    }
    limiter->ShareAnalyses();
    limiter->ConfigureBlocks(false, 1);
    limiter->ConfigureSizes(false);
    limiter->Configure(quorvane::FinalLimiterConfig{}, kRate);
    const std::vector<float> noise = AnalysisNoise(1 << 16, 45000.0f);
    std::vector<float> values(quorvane::kLevelBlock), scaled(quorvane::kLevelBlock);
    const bool whole = state.range(0) != 0;
    std::size_t at = 0;
    for (auto _ : state) {
        const float* in = noise.data() + at;
        at = (at + quorvane::kLevelBlock) % noise.size();
        if (whole) {
            std::copy_n(in, quorvane::kLevelBlock, values.data());
            limiter->ProcessBlock(values.data(), scaled.data(), quorvane::kLevelBlock, 0);
        } else {
            limiter->SplitBands(in, values.data(), quorvane::kLevelBlock);
        }
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_value"] =
        benchmark::Counter(quorvane::kLevelBlock, benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_FinalLimiterBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The band split's three loops over one block of loud noise (without the filters between
// them): the set SplitBands runs (argument 0), the build's vector path (1) and the plain
// reference (2), side by side.
void BM_SplitLoops(benchmark::State& state) {
    namespace detail = quorvane::final_limiter_detail;
    const detail::SplitLoops* sets[] = {&detail::PickedSplitLoops(), &detail::VectorSplitLoops(),
                                        &detail::ReferenceSplitLoops()};
    const detail::SplitLoops& loops = *sets[state.range(0)];
    constexpr int kCount = quorvane::kLevelBlock;
    const std::vector<float> noise = AnalysisNoise(4 * kCount, 45000.0f);
    const float* dry = noise.data();
    const float* low = dry + kCount;
    const float* delayed = low + kCount;
    const float* middle = delayed + kCount;
    std::vector<float> w(kCount), h(kCount), r(kCount);
    for (auto _ : state) {
        loops.lowBand(dry, low, w.data(), kCount, 24000.0f);
        loops.highBand(delayed, middle, h.data(), kCount);
        loops.sumBands(w.data(), middle, h.data(), r.data(), kCount);
        benchmark::DoNotOptimize(r.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_value"] = benchmark::Counter(
        kCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SplitLoops)->ArgName("set")->DenseRange(0, 2)->Unit(benchmark::kNanosecond);

} // namespace
