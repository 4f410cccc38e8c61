// The stream path on its own: header probe, pre-roll, reading, dither, 16-bit conversion
// and writing, with every stage of the chain switched off. Reports the realtime factor for
// 44.1 kHz stereo (audio seconds per CPU second).

#include "frontend/RunLoop.h"
#include "pipeline/Processor.h"
#include "tools/PassThrough.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kSeconds = 10.0;
constexpr int kRate = 44100;

int MakeInput() {
    const int fd = ::memfd_create("quorvane-bench-input", 0);
    std::vector<unsigned char> bytes;
    const auto values = static_cast<std::size_t>(kSeconds * kRate * 2);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < values; ++i) {
        state = state * 1664525u + 1013904223u;
        const auto v = static_cast<std::uint16_t>(state >> 17);
        bytes.push_back(static_cast<unsigned char>(v & 0xFF));
        bytes.push_back(static_cast<unsigned char>(v >> 8));
    }
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::abort();
    }
    return fd;
}

void BM_StreamPathPassThrough(benchmark::State& state) {
    const int input = MakeInput();
    const int output = ::open("/dev/null", O_WRONLY);
    std::FILE* console = std::fopen("/dev/null", "w");
    // One processor for all rounds: building its objects is start-up work, not stream work.
    auto processor = std::make_unique<quorvane::Processor>();
    quorvane::ConfigurePassThrough(*processor);
    for (auto _ : state) {
        ::lseek(input, 0, SEEK_SET);
        quorvane::StreamJob job;
        job.inputFd = input;
        job.inputName = "bench";
        job.outputName = "/dev/null";
        job.openOutput = [output] { return output; };
        int opened = -1;
        benchmark::DoNotOptimize(quorvane::ProcessStreams(*processor, job, console, opened));
    }
    const double values = kSeconds * kRate * 2;
    // Seconds of CPU per value, and audio seconds per CPU second (the realtime factor).
    state.counters["time_per_value"] = benchmark::Counter(
        values, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    std::fclose(console);
    ::close(output);
    ::close(input);
}
BENCHMARK(BM_StreamPathPassThrough)->Unit(benchmark::kMillisecond);

} // namespace
