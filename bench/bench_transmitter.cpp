// Timings of the transmitter stage and its building blocks, per interleaved value of a
// 44.1 kHz stereo stream. The stage is timed on its own (the chain's processor owns and
// configures its objects; the benchmark hands it the programme directly) with the transmitter
// off as the baseline, as a file run at the stream rate, and with the direct output at
// 176.4 kHz, plain and heavy. The upsamplers are timed alone at the rates the stage drives
// them, since they are where the oversampled paths spend their time. The look-ahead limiter
// is timed for the windows its owners use, on a loud programme-like signal that keeps it
// limiting, beside a bare delay ring of the same length as the baseline (the cost of the
// delay alone). Counters: ns_per_value, and realtime_factor = seconds of 44.1 kHz stereo
// processed per second of CPU time (printed as a rate: 2.2k/s is 2200 times real time).
// RDS is timed on a 192 kHz stream, where the composite carries pilot, stereo subcarrier and
// RDS: the stage alone with RDS off as the baseline and on, at quality 1 (the RDS symbols
// pass the shaping low-pass) and 2 (table read and subcarrier only), with and without the
// oversampled hard limiter, and the whole chain with RDS off and on; their realtime factors
// count 192 kHz stereo seconds. The composite's vector kernels are timed beside their plain
// references, on runs of the stage's length and the longest, and the pilot oscillator with
// its re-sync once per RDS bit beside a re-sync at every cycle; their realtime factors count
// seconds of a 176.4 kHz composite.
// Compare medians:
//   bench_transmitter --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include "dsp/CalibrationFilter.h"
#include "dsp/FftBandPassFilter.h"
#include "pipeline/Processor.h"
#include "tools/PassThrough.h"
#include "tools/ProgrammeSignal.h"
#include "transmitter/CompositeKernel.h"
#include "transmitter/FmTransmitterStage.h"
#include "transmitter/LookaheadLimiter.h"
#include "transmitter/PilotOscillator.h"
#include "transmitter/TransmitterWorker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// The run form over the same programme in runs of 512 pairs, as the chain's level stages
// hand it a block at a time. Arguments as above.
void BM_LookaheadLimiterPairs(benchmark::State& state) {
    const std::vector<float> input = LoudProgramme();
    std::vector<float> values(input.size());
    LookaheadLimiter limiter;
    limiter.totalLength = static_cast<int>(state.range(0));
    limiter.blockLength = static_cast<int>(state.range(1));
    limiter.enabled = true;
    limiter.configure();
    constexpr std::size_t kRun = 1024;
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), values.begin());
        for (std::size_t i = 0; i + kRun <= values.size(); i += kRun) {
            limiter.processPairs(values.data() + i, static_cast<int>(kRun / 2));
        }
        benchmark::DoNotOptimize(values.data());
    }
    SetCounters(state, input.size() / kRun * kRun);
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

constexpr float kTransmitterRate = 192000.0f;

const std::vector<float>& Programme192k() {
    static const std::vector<float> programme = [] {
        const std::vector<std::int16_t> values = MakeProgramme(1.0, 192000);
        return std::vector<float>(values.begin(), values.end());
    }();
    return programme;
}

void SetCounters192k(benchmark::State& state, std::size_t valuesPerIteration) {
    const auto values = static_cast<double>(valuesPerIteration);
    state.counters["ns_per_value"] = benchmark::Counter(
        values, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] = benchmark::Counter(
        values / (2.0 * kTransmitterRate), benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: RDS encoder on (1) or off (0), quality level, hard limiter on (1) or off (0).
void BM_TransmitterStage192k(benchmark::State& state) {
    constexpr float kRate = kTransmitterRate;
    const std::vector<float>& programme = Programme192k();
    auto processor = std::make_unique<Processor>();
    ConfigurePassThrough(*processor);
    Parameters& a = processor->parameters;
    a.fmEnabled = true;
    a.stereoEncoderEnabled = true;
    a.rdsEncoderEnabled = state.range(0) != 0;
    a.quality = static_cast<int>(state.range(1));
    a.hardLimitOutput = state.range(2) != 0;
    // The refresh path configures the stage for the rate, then the stage runs alone.
    float value = 0.0f;
    processor->ProcessSample(value, kRate, true);
    processor->ProcessSample(value, kRate, false);
    FmTransmitterStage& stage = processor->transmitter;
    for (auto _ : state) {
        float sum = 0.0f;
        for (const float input : programme) {
            sum += stage.processSample(input, 0, kRate, input);
        }
        benchmark::DoNotOptimize(sum);
    }
    SetCounters192k(state, programme.size());
}

// The whole chain with its built-in settings and the transmitter on (stereo encoder, hard
// limiter), RDS off or on: what RDS costs a station. Argument: RDS encoder on (1) or off (0).
void BM_ChainWithTransmitter192k(benchmark::State& state) {
    const std::vector<float>& programme = Programme192k();
    auto processor = std::make_unique<Processor>();
    Parameters& a = processor->parameters;
    a.fmEnabled = true;
    a.stereoEncoderEnabled = true;
    a.hardLimitOutput = true;
    a.rdsEncoderEnabled = state.range(0) != 0;
    float value = 0.0f;
    processor->ProcessSample(value, kTransmitterRate, true);
    for (int i = 1; i < 20000; ++i) {
        processor->ProcessSample(value, kTransmitterRate, false);
    }
    for (auto _ : state) {
        float sum = 0.0f;
        for (const float input : programme) {
            float x = input;
            processor->ProcessSample(x, kTransmitterRate, false);
            sum += x;
        }
        benchmark::DoNotOptimize(sum);
    }
    SetCounters192k(state, programme.size());
}

BENCHMARK(BM_TransmitterStage192k)
    ->ArgNames({"rds", "quality", "hardlimit"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 2, 0})
    ->Args({1, 2, 0})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainWithTransmitter192k)
    ->ArgName("rds")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The owners' windows: overdrive (128, 32), hard limiter 1 (256, 32), hard limiter 2
// (1024, 256) and the peak remover (4096, 1024).
BENCHMARK(BM_LookaheadLimiter)
    ->Args({128, 32})
    ->Args({256, 32})
    ->Args({1024, 256})
    ->Args({4096, 1024})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookaheadLimiterPairs)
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
// ---- the stage ----

// Takes the composite as a sound card would, and keeps the optimiser from dropping it.
class DiscardingSink : public MultiplexSink {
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

// The stage behind a pass-through chain, configured by the chain's refresh path.
void RunStage(benchmark::State& state, void (*configure)(Processor&)) {
    const std::vector<float> input = LoudProgramme();
    auto processor = std::make_unique<Processor>();
    DiscardingSink multiplex;
    processor->transmitter.sink = &multiplex;
    ConfigurePassThrough(*processor);
    configure(*processor);
    float value = 0.0f;
    processor->ProcessSample(value, 44100.0f, true);
    processor->ProcessSample(value, 44100.0f, false);
    FmTransmitterStage& stage = processor->transmitter;
    for (auto _ : state) {
        float sum = 0.0f;
        for (const float x : input) {
            sum += stage.processSample(0.25f * x, 0, 44100.0f, x);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(multiplex.sum);
    }
    SetCounters(state, input.size());
}

void TransmitterOff(Processor&) {}

void FileRun(Processor& p) {
    p.parameters.fmEnabled = true;
    p.parameters.stereoEncoderEnabled = true;
    p.parameters.hardLimitOutput = true;
}

// Stereo encoder, hard limit, MPX oversampling following the quality level, and the direct
// output at 4 x 44.1 kHz.
void Direct(Processor& p) {
    FileRun(p);
    p.parameters.mpxOversamplingMode = 1;
    p.parameters.directOutputEnabled = true;
    p.parameters.hostOutput = FmTransmitterStage::hostNormal;
}

// The same at the best quality with the overdrive limiter.
void DirectHeavy(Processor& p) {
    Direct(p);
    p.parameters.quality = 0;
    p.parameters.overdriveVolume = 1.5f;
}

void BM_StageTransmitterOff(benchmark::State& state) {
    RunStage(state, TransmitterOff);
}
void BM_StageFileRun(benchmark::State& state) {
    RunStage(state, FileRun);
}
void BM_StageDirect(benchmark::State& state) {
    RunStage(state, Direct);
}
void BM_StageDirectHeavy(benchmark::State& state) {
    RunStage(state, DirectHeavy);
}

// The direct output with pre-emphasis, the stereo encoder and RDS, as a station runs it.
void DirectRds(Processor& p) {
    Direct(p);
    p.parameters.preEmphasis = true;
    p.parameters.outputIsPreEmphasized = true;
    p.parameters.rdsEncoderEnabled = true;
}

void BM_StageDirectRds(benchmark::State& state) {
    RunStage(state, DirectRds);
}

BENCHMARK(BM_StageTransmitterOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageDirectRds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageFileRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageDirectHeavy)->Unit(benchmark::kMicrosecond);

// ---- the composite's kernels ----

constexpr double kCompositeValuesPerSecond = 2.0 * 176400.0;

// realtime_factor here counts seconds of a 176.4 kHz composite.
void SetCompositeCounters(benchmark::State& state, std::size_t valuesPerIteration) {
    const auto values = static_cast<double>(valuesPerIteration);
    state.counters["ns_per_value"] = benchmark::Counter(
        values, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] = benchmark::Counter(
        values / kCompositeValuesPerSecond, benchmark::Counter::kIsIterationInvariantRate);
}

// One second of composite inputs: programme, pilot phases and RDS symbols, per value.
struct CompositeInputs {
    CompositeInputs() {
        std::mt19937 random(5u);
        std::uniform_real_distribution<float> level(-30000.0f, 30000.0f);
        const std::size_t n = static_cast<std::size_t>(kCompositeValuesPerSecond);
        programme.resize(n);
        sine.resize(n);
        carrier.resize(n);
        symbol.resize(n);
        for (std::size_t i = 0; i < n; i += 2) {
            const double phi =
                2.0 * 3.141592653589793 * 19000.0 * static_cast<double>(i / 2) / 176400.0;
            programme[i] = level(random);
            programme[i + 1] = level(random);
            sine[i] = sine[i + 1] = static_cast<float>(std::sin(phi));
            carrier[i] = carrier[i + 1] = static_cast<float>(std::sin(2.0 * phi));
            symbol[i] = symbol[i + 1] = level(random);
        }
        composite.resize(n);
    }
    std::vector<float> programme, sine, carrier, symbol, composite;
};

// Arguments: values per run (8: the stage's run of one input pair at 4 x; 128: the longest),
// and 1 for the vector kernel or 0 for its reference. Stereo, pilot and RDS all on.
void BM_ComposeRun(benchmark::State& state) {
    CompositeInputs in;
    const auto run = static_cast<int>(state.range(0));
    const bool kernel = state.range(1) != 0;
    CompositeShares shares;
    shares.audioGain = 0.865f;
    shares.pilotShare = 2949.0f;
    shares.rdsScale = 0.045f;
    shares.stereo = shares.subcarrier = shares.pilot = shares.rds = true;
    const int total = static_cast<int>(in.programme.size()) / run * run;
    for (auto _ : state) {
        for (int i = 0; i < total; i += run) {
            (kernel ? ComposeRun : ComposeRunReference)(in.programme.data() + i, in.sine.data() + i,
                                                        in.carrier.data() + i, in.symbol.data() + i,
                                                        shares, in.composite.data() + i, run);
        }
        benchmark::DoNotOptimize(in.composite.data());
        benchmark::ClobberMemory();
    }
    SetCompositeCounters(state, static_cast<std::size_t>(total));
}
BENCHMARK(BM_ComposeRun)->ArgsProduct({{8, 128}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The same arguments for the direct output's bound.
void BM_BoundDirectRun(benchmark::State& state) {
    CompositeInputs in;
    const auto run = static_cast<int>(state.range(0));
    const bool kernel = state.range(1) != 0;
    const int total = static_cast<int>(in.programme.size()) / run * run;
    for (auto _ : state) {
        for (int i = 0; i < total; i += run) {
            (kernel ? BoundDirectRun : BoundDirectRunReference)(in.programme.data() + i, 1.1f,
                                                                in.composite.data() + i, run);
        }
        benchmark::DoNotOptimize(in.composite.data());
        benchmark::ClobberMemory();
    }
    SetCompositeCounters(state, static_cast<std::size_t>(total));
}
BENCHMARK(BM_BoundDirectRun)->ArgsProduct({{8, 128}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The pilot oscillator over a second of 176.4 kHz pairs, re-synced from its phase at every
// 16th cycle as the stage does (argument 16), or at every cycle (argument 1, the baseline:
// a sine and cosine computed 19000 times a second).
void BM_PilotOscillator(benchmark::State& state) {
    const auto cyclesPerSync = static_cast<int>(state.range(0));
    PilotOscillator oscillator;
    oscillator.Configure(176400.0f);
    int cycles = 0;
    for (auto _ : state) {
        double sum = 0.0;
        for (int n = 0; n < 176400; ++n) {
            cycles += oscillator.Advance();
            if (cycles >= cyclesPerSync) {
                cycles = 0;
                oscillator.Sync();
            }
            sum += oscillator.sine;
        }
        benchmark::DoNotOptimize(sum);
    }
    SetCompositeCounters(state, 2 * 176400);
}
BENCHMARK(BM_PilotOscillator)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

// The calibration filter's complex gain on a half spectrum of N = 8192, once per block of
// the composite: the vector kernel (argument 1) beside its reference (0).
void BM_CalibrationTurnBins(benchmark::State& state) {
    constexpr int kBins = 4097;
    const bool kernel = state.range(0) != 0;
    auto bins = std::make_unique<SpectrumFrame[]>(kBins);
    auto curve = std::make_unique<SpectrumFrame[]>((kBins + 1) / 2); // aligned pairs (c, s)
    std::mt19937 random(9u);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    auto* pairs = &curve[0].leftReal;
    for (int k = 0; k < kBins; ++k) {
        bins[k] = {unit(random), unit(random), unit(random), unit(random)};
        pairs[2 * k] = 0.99f;
        pairs[2 * k + 1] = 0.01f;
    }
    for (auto _ : state) {
        (kernel ? TurnBins : TurnBinsReference)(bins.get(), pairs, kBins);
        benchmark::DoNotOptimize(bins.get());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_bin"] = benchmark::Counter(
        kBins, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CalibrationTurnBins)->Arg(0)->Arg(1);

// ---- the upsamplers ----

// Arguments: log2 N, overlap shift, analysis shift, the pushes per input value (the
// oversampling factor, times the composite's own for the overdrive upsampler), and 1 for the
// held-frame push the stage uses or 0 for its reference, the single pushes. Each input value
// is held over its pushes, as the stage holds it.
void BM_Upsampler(benchmark::State& state) {
    const std::vector<float> input = LoudProgramme();
    auto filter = std::make_unique<FftBandPassFilter>();
    const auto factor = static_cast<int>(state.range(3));
    filter->sampleRate = 44100.0f * static_cast<float>(factor);
    filter->upperHz = 20000.0f;
    filter->analysisShift = static_cast<int>(state.range(2));
    filter->overlapShift = static_cast<int>(state.range(1));
    filter->SetFftSize(static_cast<int>(state.range(0)));
    const bool held = state.range(4) != 0;
    std::vector<float> out(2 * static_cast<std::size_t>(factor));
    for (auto _ : state) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < input.size(); i += 2) {
            // Both variants keep every output and add up the last pair, so that neither
            // times a longer chain of additions than the other.
            if (held) {
                filter->PushHeldFrame(input[i], input[i + 1], factor, out.data());
            } else {
                for (int k = 0; k < factor; ++k) {
                    float left = input[i];
                    float right = input[i + 1];
                    filter->PushSample(left);
                    filter->PushSample(right);
                    out[2 * static_cast<std::size_t>(k)] = left;
                    out[2 * static_cast<std::size_t>(k) + 1] = right;
                }
            }
            sum += out[out.size() - 2] + out[out.size() - 1];
        }
        benchmark::DoNotOptimize(sum);
    }
    SetCounters(state, input.size());
}

// Sound card (2^12, shift 3, 4x), hard limit (2^13, shift 0, 4x), overdrive at the
// composite's 4x (2^11 with M = 4, 2^12 with M = 8).
BENCHMARK(BM_Upsampler)
    ->ArgsProduct({{12}, {3}, {2}, {4}, {0, 1}})
    ->ArgsProduct({{13}, {0}, {2}, {4}, {0, 1}})
    ->ArgsProduct({{11}, {0}, {2}, {16}, {0, 1}})
    ->ArgsProduct({{12}, {0}, {3}, {32}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quorvane
