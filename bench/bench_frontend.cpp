// The stream path: header probe, pre-roll, reading, dither, 16-bit conversion and writing,
// with every stage of the chain switched off and with the built-in defaults, each with and
// without the run report's meters. Reports the realtime factor for 44.1 kHz stereo (audio
// seconds per second of wall-clock time; the CPU column counts the meter threads too). The
// run report's loudness meter alone is timed beside libebur128 measuring the same figures,
// where the benchmarks were built with it.

#include "frontend/ControlServer.h"
#include "frontend/LiveSettings.h"
#include "frontend/LoudnessMeter.h"
#include "frontend/MetricsServer.h"
#include "frontend/RunLoop.h"
#include "frontend/RunMonitor.h"
#include "frontend/RunReport.h"
#include "pipeline/Processor.h"
#include "tools/PassThrough.h"

#include <benchmark/benchmark.h>
#ifdef QUORVANE_HAVE_EBUR128
#include <ebur128.h>
#endif

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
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

double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// state.range(0): 1 with the run report's meters, 0 without; state.range(1): 1 for the
// built-in default chain, 0 for every stage switched off. Timed in wall-clock time, since
// the report measures on meter threads of its own; the CPU column counts every thread.
void BM_StreamPath(benchmark::State& state) {
    const bool withReport = state.range(0) != 0;
    const int input = MakeInput();
    const int output = ::open("/dev/null", O_WRONLY);
    std::FILE* console = std::fopen("/dev/null", "w");
    // One processor for all rounds: building its objects is start-up work, not stream work.
    auto processor = std::make_unique<quorvane::Processor>();
    if (state.range(1) == 0) {
        quorvane::ConfigurePassThrough(*processor);
    }
    // The report is a regular file (the program refuses anything else); a memory file's.
    const int reportFile = ::memfd_create("quorvane-bench-report", 0);
    const std::string reportPath = "/proc/self/fd/" + std::to_string(reportFile);
    double processingCpu = 0.0; // s, the processing thread's own
    for (auto _ : state) {
        const double cpuStart = ThreadCpuSeconds();
        ::lseek(input, 0, SEEK_SET);
        quorvane::RunReport report(reportPath);
        quorvane::StreamJob job;
        job.inputFd = input;
        job.inputName = "bench";
        job.outputName = "/dev/null";
        job.openOutput = [output] { return output; };
        job.report = withReport ? &report : nullptr;
        int opened = -1;
        benchmark::DoNotOptimize(quorvane::ProcessStreams(*processor, job, console, opened));
        if (withReport) {
            if (!report.Create() || !report.Write(0)) {
                state.SkipWithError("the report cannot be written");
            }
        }
        processingCpu += ThreadCpuSeconds() - cpuStart;
    }
    const double values = kSeconds * kRate * 2;
    // Seconds per value, and audio seconds per second (the realtime factor).
    state.counters["time_per_value"] = benchmark::Counter(
        values, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    // Audio seconds per CPU second of the processing thread alone.
    state.counters["thread_realtime_factor"] =
        kSeconds * static_cast<double>(state.iterations()) / processingCpu;
    std::fclose(console);
    ::close(reportFile);
    ::close(output);
    ::close(input);
}
BENCHMARK(BM_StreamPath)
    ->ArgNames({"report", "chain"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// One scrape of the metrics server, as a Prometheus server makes it.
void Scrape(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
            char buffer[8192];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
    }
    ::close(fd);
}

// The built-in default chain with the running figures, paired in one run, as the program
// runs it (the snapshots for the status always on): state.range(0) 0 as on a terminal (the
// silence alarm, no meters), 1 as into a log (the output's meters for the log lines), 2 with
// those and the metrics server scraped ten times a second and the control channel open. The
// CPU column counts every thread (meters, servers); thread_realtime_factor the processing
// thread alone.
void BM_Monitoring(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const int input = MakeInput();
    const int output = ::open("/dev/null", O_WRONLY);
    std::FILE* console = std::fopen("/dev/null", "w");
    auto processor = std::make_unique<quorvane::Processor>();
    quorvane::LiveCommandQueue commands;
    quorvane::LiveSettings live(commands, "");
    quorvane::MonitorOptions options;
    options.logIntervalSeconds = 10.0;
    std::optional<quorvane::MetricsServer> server;
    quorvane::ControlServer control(commands, console);
    char folder[] = "/tmp/quorvane-bench-XXXXXX";
    std::atomic<bool> scraping{mode == 2};
    std::thread scraper;
    if (mode == 2) {
        server.emplace(commands.status);
        std::string error;
        if (!server->Start("0", error) || !::mkdtemp(folder) ||
            !control.Listen(std::string(folder) + "/control", error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        control.Start("", false, "");
        scraper = std::thread([&] {
            while (scraping) {
                Scrape(server->Port());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    double processingCpu = 0.0;
    for (auto _ : state) {
        const double cpuStart = ThreadCpuSeconds();
        ::lseek(input, 0, SEEK_SET);
        quorvane::RunReport meters{std::string()};
        quorvane::StreamJob job;
        job.inputFd = input;
        job.inputName = "bench";
        job.outputName = "/dev/null";
        job.openOutput = [output] { return output; };
        job.report = mode >= 1 ? &meters : nullptr;
        job.live = &live;
        job.monitor = &options;
        job.board = &commands.status;
        int opened = -1;
        benchmark::DoNotOptimize(quorvane::ProcessStreams(*processor, job, console, opened));
        meters.Write(0);
        processingCpu += ThreadCpuSeconds() - cpuStart;
    }
    scraping = false;
    if (scraper.joinable()) {
        scraper.join();
    }
    control.Stop();
    if (mode == 2) {
        ::rmdir(folder);
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["thread_realtime_factor"] =
        kSeconds * static_cast<double>(state.iterations()) / processingCpu;
    std::fclose(console);
    ::close(output);
    ::close(input);
}
BENCHMARK(BM_Monitoring)
    ->ArgNames({"monitoring"})
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
// Ten seconds of a noise-like programme at 44.1 kHz stereo, near full scale.
const std::vector<std::int16_t>& MeterInput() {
    static const std::vector<std::int16_t> values = [] {
        std::vector<std::int16_t> v(static_cast<std::size_t>(kSeconds * kRate * 2));
        std::uint32_t state = 777;
        for (auto& x : v) {
            state = state * 1664525u + 1013904223u;
            x = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) - 32768);
        }
        return v;
    }();
    return values;
}

void MeterCounters(benchmark::State& state) {
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The report's meter of one stream: gated loudness, range, true and sample peak.
void BM_LoudnessMeter(benchmark::State& state) {
    const std::vector<std::int16_t>& values = MeterInput();
    for (auto _ : state) {
        quorvane::LoudnessMeter meter(kRate);
        meter.Add(values.data(), values.size());
        benchmark::DoNotOptimize(meter.Figures());
    }
    MeterCounters(state);
}
BENCHMARK(BM_LoudnessMeter)->Unit(benchmark::kMillisecond);

#ifdef QUORVANE_HAVE_EBUR128
// The same figures from libebur128, as the report measured them before (histogram mode).
void BM_LoudnessMeterLibebur128(benchmark::State& state) {
    const std::vector<std::int16_t>& values = MeterInput();
    for (auto _ : state) {
        ebur128_state* st =
            ebur128_init(2, kRate,
                         EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK |
                             EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_HISTOGRAM);
        ebur128_add_frames_short(st, values.data(), values.size() / 2);
        double figure = 0.0;
        ebur128_loudness_global(st, &figure);
        ebur128_loudness_range(st, &figure);
        ebur128_true_peak(st, 0, &figure);
        benchmark::DoNotOptimize(figure);
        ebur128_destroy(&st);
    }
    MeterCounters(state);
}
BENCHMARK(BM_LoudnessMeterLibebur128)->Unit(benchmark::kMillisecond);
#endif

} // namespace
