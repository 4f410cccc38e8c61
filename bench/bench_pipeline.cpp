// The whole chain, value by value, on the fixed test programme: the realtime factor of the
// processor with its built-in defaults (audio seconds per CPU second, one core).

#include "PassThrough.h"
#include "pipeline/Processor.h"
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
    state.counters["time_per_value"] =
        benchmark::Counter(static_cast<double>(programme.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ProcessSampleDefaults(benchmark::State& state) { RunProgramme(state, nullptr); }
void BM_ProcessSamplePassThrough(benchmark::State& state) { RunProgramme(state, ConfigurePassThrough); }

BENCHMARK(BM_ProcessSampleDefaults)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSamplePassThrough)->Unit(benchmark::kMillisecond);

} // namespace
