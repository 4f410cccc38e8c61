// The whole chain, value by value, on the fixed test programme: the realtime factor (audio
// seconds per CPU second, one core) with the built-in defaults, with a heavy preset, with
// the stereo image stages at work, and with every stage off as the baseline.

#include "pipeline/Processor.h"
#include "tools/PassThrough.h"
#include "tools/ProgrammeSignal.h"

#include <benchmark/benchmark.h>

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

void Prime(quorvane::Processor& processor) {
    float value = 0.0f;
    processor.ProcessSample(value, kRate, true);
    for (int i = 1; i < 20000; ++i) {
        processor.ProcessSample(value, kRate, false);
    }
}

void RunProgramme(benchmark::State& state, void (*configure)(quorvane::Processor&)) {
    const std::vector<float>& programme = Programme();
    auto processor = std::make_unique<quorvane::Processor>();
    if (configure) {
        configure(*processor);
    }
    Prime(*processor);
    float sink = 0.0f;
    for (auto _ : state) {
        for (const float input : programme) {
            float value = input;
            processor->ProcessSample(value, kRate, false);
            sink += value;
        }
        benchmark::DoNotOptimize(sink);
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

void BM_ProcessSampleDefaults(benchmark::State& state) {
    RunProgramme(state, nullptr);
}
void BM_ProcessSampleHeavy(benchmark::State& state) {
    RunProgramme(state, HeavyPreset);
}
void BM_ProcessSampleStereoImage(benchmark::State& state) {
    RunProgramme(state, StereoImagePreset);
}
void BM_ProcessSamplePassThrough(benchmark::State& state) {
    RunProgramme(state, quorvane::ConfigurePassThrough);
}

BENCHMARK(BM_ProcessSampleDefaults)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSampleHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSampleStereoImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSamplePassThrough)->Unit(benchmark::kMillisecond);

} // namespace
