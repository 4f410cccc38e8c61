// Timings of the transmitter stage's building blocks, per interleaved value. The look-ahead
// limiter is timed for the windows its owners use, on a loud programme-like signal that keeps
// it limiting, beside a bare delay ring of the same length as the baseline (the cost of the
// delay alone). Counters: ns_per_value, and realtime_factor = seconds of 44.1 kHz stereo
// processed per second of CPU time (printed as a rate: 2.2k/s is 2200 times real time).
// Compare medians:
//   bench_transmitter --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include "transmitter/FmTransmitterStage.h"
#include "transmitter/LookaheadLimiter.h"
#include "transmitter/TransmitterWorker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace quorvane {
namespace {

constexpr double kStereoValuesPerSecond = 2.0 * 44100.0;

// One second of stereo noise whose loudness changes every few thousand values, with lone
// spikes: the limiter attacks, holds and releases throughout.
std::vector<float> LoudProgramme() {
    std::mt19937 random(42u);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::uniform_int_distribution<int> spikeChance(0, 499);
    const float passageLevels[] = {60000.0f, 20000.0f, 120000.0f, 33000.0f};
    std::vector<float> values(static_cast<std::size_t>(kStereoValuesPerSecond));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float level = passageLevels[(i / 4410) % 4];
        values[i] =
            spikeChance(random) == 0 ? 200000.0f * uniform(random) : level * uniform(random);
    }
    return values;
}

void SetCounters(benchmark::State& state, std::size_t valuesPerIteration) {
    const auto values = static_cast<double>(valuesPerIteration);
    state.counters["ns_per_value"] = benchmark::Counter(
        values, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] = benchmark::Counter(
        values / kStereoValuesPerSecond, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: window L in interleaved values, block B in pairs.
void BM_LookaheadLimiter(benchmark::State& state) {
    const std::vector<float> input = LoudProgramme();
    LookaheadLimiter limiter;
    limiter.totalLength = static_cast<int>(state.range(0));
    limiter.blockLength = static_cast<int>(state.range(1));
    limiter.enabled = true;
    limiter.configure();
    for (auto _ : state) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < input.size(); ++i) {
            float gain;
            sum += limiter.process(input[i], static_cast<int>(i & 1), gain);
            benchmark::DoNotOptimize(gain);
        }
        benchmark::DoNotOptimize(sum);
    }
    SetCounters(state, input.size());
}

// Baseline: the delay ring alone, same length and the same per-value bookkeeping of the
// channel and the write position.
void BM_DelayRingBaseline(benchmark::State& state) {
    const std::vector<float> input = LoudProgramme();
    const auto pairs = static_cast<std::size_t>(state.range(0) / 2);
    std::vector<float> ring(2 * pairs, 0.0f);
    const std::size_t mask = pairs - 1;
    for (auto _ : state) {
        float sum = 0.0f;
        std::size_t writeIndex = 0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            const std::size_t c = i & 1;
            float& slot = ring[2 * writeIndex + c];
            sum += slot;
            slot = input[i];
            writeIndex = (writeIndex + c) & mask;
        }
        benchmark::DoNotOptimize(sum);
    }
    SetCounters(state, input.size());
}

// The owners' windows: overdrive (128, 32), hard limiter 1 (256, 32), hard limiter 2
// (1024, 256) and the peak remover (4096, 1024).
BENCHMARK(BM_LookaheadLimiter)
    ->Args({128, 32})
    ->Args({256, 32})
    ->Args({1024, 256})
    ->Args({4096, 1024})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DelayRingBaseline)->Arg(128)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The transmitter stage called directly (0) or through its worker thread (1), in batches of
// 1024 values with the results of one batch taken while the next is queued, as a threaded
// run loop would. Wall-clock time: what the hand-off costs beside the stage's own work, and
// so how much work the stage must do before a second thread can pay.
void BM_TransmitterHandOff(benchmark::State& state) {
    const std::vector<float> input = LoudProgramme();
    const bool threaded = state.range(0) != 0;
    FmTransmitterStage stage;
    TransmitterWorker worker(stage);
    if (threaded) {
        worker.Start();
    }
    constexpr std::size_t kBatch = 1024;
    std::vector<float> output(input.size());
    for (auto _ : state) {
        std::uint64_t previous = 0;
        for (std::size_t start = 0; start < input.size(); start += kBatch) {
            const std::size_t end = std::min(input.size(), start + kBatch);
            for (std::size_t i = start; i < end; ++i) {
                output[i] = input[i];
                if (threaded) {
                    worker.Queue(&output[i], 0, 44100.0f, input[i]);
                } else {
                    output[i] = stage.processSample(output[i], 0, 44100.0f, input[i]);
                }
            }
            if (threaded) {
                worker.WaitFor(previous);
                previous = worker.Queued();
            }
        }
        worker.Drain();
        benchmark::DoNotOptimize(output.data());
    }
    SetCounters(state, input.size());
}
BENCHMARK(BM_TransmitterHandOff)
    ->ArgName("threaded")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
} // namespace quorvane
