// The running processor as a station sees it: its log, its report while it runs, the
// metrics server and status page, the silence alarm, the service manager's notifications
// and the unit file.

#include "ProgramRunner.h"
#include "PrometheusText.h"
#include "frontend/AudioDevice.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvane::test {
namespace {

using test::PrintTo;
using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;
constexpr std::size_t kValuesPerSecond = 2 * 44100;

std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadFile(path);
    return {bytes.begin(), bytes.end()};
}

// Polls until the condition holds; gives up after `seconds` (generous: a loaded machine or a
// sanitizer build is slow, and only a hang should reach it).
bool WaitFor(const std::function<bool()>& condition, double seconds = 120.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The port the program says it serves on.
int MetricsPort(const RunningProgram& program) {
    static const std::regex announced(R"(Metrics at http://127\.0\.0\.1:(\d+)/metrics)");
    int port = -1;
    WaitFor([&] {
        std::smatch m;
        const std::string console = program.Console();
        if (std::regex_search(console, m, announced)) {
            port = std::stoi(m[1]);
            return true;
        }
        return false;
    });
    return port;
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct HttpAnswer {
    int status = 0;
    std::string type; // Content-Type
    std::string body;
};

HttpAnswer Http(int port, const std::string& path, const char* method = "GET") {
    HttpAnswer answer;
    const int fd = Connect(port);
    if (fd < 0) {
        return answer;
    }
    const std::string request = std::string(method) + " " + path +
                                " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return answer;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(^HTTP/1\.[01] (\d{3}))"))) {
        answer.status = std::stoi(m[1]);
    }
    if (std::regex_search(text, m,
                          std::regex(R"(\r\nContent-Type: ([^\r]*)\r\n)", std::regex::icase))) {
        answer.type = m[1];
    }
    const std::size_t start = text.find("\r\n\r\n");
    answer.body = start == std::string::npos ? "" : text.substr(start + 4);
    return answer;
}

// A number of the one-line status JSON; NaN for null or absent. `index` picks from a list.
double StatusNumber(const std::string& json, const std::string& key, int index = -1) {
    std::smatch m;
    if (index < 0) {
        if (!std::regex_search(json, m,
                               std::regex("\"" + key + "\":(-?[0-9.]+|null|true|false)"))) {
            return NAN;
        }
        const std::string v = m[1];
        return v == "null" ? NAN : v == "true" ? 1.0 : v == "false" ? 0.0 : std::stod(v);
    }
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":\\[([^\\]]*)\\]"))) {
        return NAN;
    }
    std::string list = m[1];
    for (int i = 0; i < index; ++i) {
        list = list.substr(list.find(',') + 1);
    }
    const std::string v = list.substr(0, list.find(','));
    return v == "null" ? NAN : std::stod(v);
}

// The status once the input has stopped and the snapshot no longer changes, with at least
// `seconds` of programme processed and a short-term loudness measured.
std::string SettledStatus(int port, double seconds) {
    std::string status;
    WaitFor([&] {
        const std::string before = Http(port, "/status").body;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        status = Http(port, "/status").body;
        return status == before && StatusNumber(status, "processed_seconds") > seconds &&
               std::isfinite(StatusNumber(status, "short_term_lufs"));
    });
    return status;
}

// A command with a time limit, in a process group of its own that is ended with it;
// its standard output and error go to `log`. Returns the exit code (-1: killed at the limit).
int RunCommand(const std::vector<std::string>& arguments, const std::string& log, double seconds) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> argv;
        for (const std::string& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    int status = 0;
    const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    // The browser leaves helper processes in its group: they go with it.
    ::kill(-pid, SIGKILL);
    if (!ended) {
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- Log lines -----------------------------------------------------------------------

struct LogCase {
    const char* name;
    const char* interval; // "--log-interval"; null: the default
    std::size_t lines;    // timestamped lines in five minutes
};
class LogLines : public ::testing::TestWithParam<LogCase> {};

// Five minutes of programme into a log (the standard error a file): the start-up summary,
// then one line per interval of programme (the last falls at or after the end), with no
// backspaces and no bars; at the default ten seconds the whole log stays under 4 KB.
TEST_P(LogLines, FiveMinutesIntoALog) {
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(300 * kValuesPerSecond, 31, 8000));
    std::vector<std::string> arguments = {kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"),
                                          TransparentSettings(dir)};
    if (GetParam().interval != nullptr) {
        arguments.insert(arguments.begin() + 1, {"--log-interval", GetParam().interval});
    }
    const ProgramResult result = RunProgram(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const std::string& log = result.console;
    EXPECT_EQ(log.find_first_of("\b\r"), std::string::npos);
    EXPECT_EQ(log.find("\xE2\x96"), std::string::npos) << "a bar character";
    EXPECT_EQ(log.find("bnd1"), std::string::npos);
    EXPECT_NE(log.find("MULTIBAND:"), std::string::npos) << "the start-up summary";
    static const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ S -?[0-9.]+ I -?[0-9.]+ LUFS TP -?[0-9.]+ dBTP GR [0-9.]+ dB xruns 0)");
    std::size_t lines = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        ++lines;
    }
    EXPECT_EQ(lines, GetParam().lines) << log;
    if (GetParam().interval == nullptr) {
        EXPECT_LT(log.size(), 4096u) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Intervals, LogLines,
                         ::testing::Values(LogCase{"Default", nullptr, 29},
                                           LogCase{"EveryMinute", "60", 4},
                                           LogCase{"None", "0", 0}),
                         CaseName());

// ---- The report while running ----------------------------------------------------------

// Ten seconds of programme in, the report says "running" with the figures so far; the end
// of the stream makes it "complete". Each version is whole: no leftover aside.
TEST(ReportWhileRunning, RunningWithFiguresThenComplete) {
    TempDir dir;
    const std::string report = dir.Path("run.json");
    RunningProgram program({kProgram, "--report", report, "-", dir.Path("out.pcm")});
    ASSERT_TRUE(program.Write(NoiseBytes(12 * kValuesPerSecond, 32, 8000)));
    std::string json;
    ASSERT_TRUE(WaitFor([&] {
        json = ReadText(report);
        return json.find("\"integrated_lufs\": -") != std::string::npos;
    })) << json;
    EXPECT_NE(json.find("\"status\": \"running\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"exit_code\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"error\": null"), std::string::npos) << json;
    // The figures so far: the meters publish every few tenths of a second of audio, from their
    // own thread, which on a loaded machine may trail the ten seconds by a second or more.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(json, m, std::regex(R"("duration_seconds": ([0-9.]+))")));
    EXPECT_GT(std::stod(m[1]), 5.0) << json;
    EXPECT_LE(std::stod(m[1]), 12.0) << json;
    EXPECT_EQ(json.find("\"cpu_seconds\": null"), std::string::npos) << json;

    const ProgramResult result = program.Wait();
    ASSERT_EQ(result.exitCode, 0) << result.console;
    json = ReadText(report);
    EXPECT_NE(json.find("\"status\": \"complete\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"duration_seconds\": 12.000"), std::string::npos) << json;
    EXPECT_FALSE(FileExists(report + ".tmp"));
}

// ---- Metrics, status and the silence alarm ---------------------------------------------

TEST(MetricsServer, ServesPrometheusTextAndStatusAndRaisesTheSilenceAlarm) {
    TempDir dir;
    RunningProgram program(
        {kProgram, "--metrics", "0", "--silence-time", "2", "-", dir.Path("out.pcm")});
    const int port = MetricsPort(program);
    ASSERT_GT(port, 0) << program.Console();
    // Enough for a short-term loudness (3 s) once the latency and the meter's blocks are in.
    ASSERT_TRUE(program.Write(NoiseBytes(5 * kValuesPerSecond, 33, 8000)));
    std::string status = SettledStatus(port, 4.5);
    ASSERT_GT(StatusNumber(status, "processed_seconds"), 4.5) << status;

    const HttpAnswer metrics = Http(port, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.type, "text/plain; version=0.0.4; charset=utf-8");
    const Exposition e = ParseExposition(metrics.body);
    ASSERT_EQ(e.error, "") << metrics.body;
    // The input stopped: both answers come from the same snapshot.
    EXPECT_NEAR(e.samples.at("quorvane_integrated_loudness_lufs"),
                StatusNumber(status, "integrated_lufs"), 0.006);
    EXPECT_NEAR(e.samples.at("quorvane_input_peak_dbfs{channel=\"left\"}"),
                StatusNumber(status, "input_peak_dbfs", 0), 0.006);
    EXPECT_LT(e.samples.at("quorvane_integrated_loudness_lufs"), 0.0);
    EXPECT_GT(e.samples.at("quorvane_integrated_loudness_lufs"), -40.0);
    EXPECT_EQ(e.samples.count("quorvane_gain_reduction_db{band=\"1\"}"), 1u);
    EXPECT_EQ(e.samples.at("quorvane_silence_alarm"), 0.0);
    EXPECT_EQ(e.samples.at("quorvane_xruns_total"), 0.0);

    EXPECT_EQ(Http(port, "/status").type, "application/json");
    EXPECT_EQ(Http(port, "/nothing").status, 404);
    EXPECT_EQ(Http(port, "/metrics", "POST").status, 405);

    // Three seconds of digital silence: the alarm, once, in the log, the status and metrics.
    ASSERT_TRUE(program.Write(Bytes(3 * kValuesPerSecond * 2, 0)));
    ASSERT_TRUE(WaitFor([&] { return StatusNumber(Http(port, "/status").body, "silence") == 1; }));
    EXPECT_EQ(ParseExposition(Http(port, "/metrics").body).samples.at("quorvane_silence_alarm"),
              1.0);
    EXPECT_GE(StatusNumber(Http(port, "/status").body, "silence_seconds"), 2.0);
    // Programme again clears it.
    ASSERT_TRUE(program.Write(NoiseBytes(kValuesPerSecond, 34, 8000)));
    ASSERT_TRUE(WaitFor([&] { return StatusNumber(Http(port, "/status").body, "silence") == 0; }));
    const ProgramResult result = program.Wait();
    EXPECT_EQ(result.exitCode, 0);
    const std::string alarm = "Silence: input below -50.0 dBFS for more than 2 s\n";
    const std::size_t raised = result.console.find(alarm);
    EXPECT_NE(raised, std::string::npos) << result.console;
    EXPECT_EQ(result.console.find(alarm, raised + 1), std::string::npos) << "logged twice";
    EXPECT_NE(result.console.find("Silence over: programme is back\n", raised), std::string::npos)
        << result.console;
}

// Clients that flood the server, hold half-sent requests, never read their answers or hang
// up at once change nothing of the audio: the output is the same bytes as without them, and
// the run ends.
TEST(MetricsServer, FloodingAndDisconnectingClientsNeverTouchTheAudio) {
    TempDir dir;
    const Bytes input = NoiseBytes(20 * kValuesPerSecond, 35, 8000);
    const ProgramResult plain = RunProgram({kProgram, "-", "-"}, input);
    ASSERT_EQ(plain.exitCode, 0);

    RunningProgram program({kProgram, "--metrics", "0", "-", dir.Path("out.pcm")});
    const int port = MetricsPort(program);
    ASSERT_GT(port, 0) << program.Console();
    std::atomic<bool> running{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&, i] {
            while (running) {
                if (Http(port, i % 2 ? "/metrics" : "/status").status == 200) {
                    ++answered;
                }
            }
        });
    }
    // Half the server's connections held by half-sent requests (the rest stay for the
    // scrapers), and connections hung up at once.
    clients.emplace_back([&] {
        std::vector<int> held;
        while (running) {
            const int fd = Connect(port);
            if (fd >= 0 && held.size() < 16) {
                ::send(fd, "GET /met", 8, MSG_NOSIGNAL);
                held.push_back(fd);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        for (const int fd : held) {
            ::close(fd);
        }
    });
    clients.emplace_back([&] { // asks again and again on one connection and never reads
        const int fd = Connect(port);
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        while (running && fd >= 0 &&
               ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
        }
        while (running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
    // In pieces, so that the audio runs the whole time the clients do.
    for (std::size_t at = 0; at < input.size(); at += input.size() / 20) {
        const std::size_t end = std::min(input.size(), at + input.size() / 20);
        ASSERT_TRUE(program.Write(Bytes(input.begin() + at, input.begin() + end)));
    }
    const ProgramResult result = program.Wait();
    running = false;
    for (std::thread& client : clients) {
        client.join();
    }
    ASSERT_EQ(result.exitCode, 0) << result.console;
    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(ReadFile(dir.Path("out.pcm")) == plain.output) << "the audio changed";
}

struct AddressCase {
    const char* name;
    std::string address;
    const char* message;
};
class MetricsAddress : public ::testing::TestWithParam<AddressCase> {};

// A bad address stops the run before any output exists.
TEST_P(MetricsAddress, RefusedAtStartUp) {
    TempDir dir;
    // A port already taken, for the case that needs one.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    std::string wanted = GetParam().address;
    if (wanted == "TAKEN") {
        wanted = std::to_string(ntohs(address.sin_port));
    }
    WriteFile(dir.Path("in.pcm"), NoiseBytes(1000, 36));
    const ProgramResult result =
        RunProgram({kProgram, "--metrics", wanted, dir.Path("in.pcm"), dir.Path("out.pcm")});
    ::close(taken);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find(GetParam().message), std::string::npos) << result.console;
    EXPECT_FALSE(FileExists(dir.Path("out.pcm")));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, MetricsAddress,
    ::testing::Values(AddressCase{"PortOutOfRange", "127.0.0.1:65536", "--metrics wants"},
                      AddressCase{"NotAnAddress", "300.1.1.1:9100", "--metrics wants"},
                      AddressCase{"NoPort", "127.0.0.1:", "--metrics wants"},
                      AddressCase{"BareIpv6", "::1:9100", "--metrics wants"},
                      AddressCase{"PortTaken", "TAKEN", "cannot serve metrics at"}),
    CaseName());

// ---- The status page in a browser --------------------------------------------------------

// The page's script fills its meters from /status: every figure shown is the one /status
// gives (to the page's one decimal). The screenshot stays in the build folder.
TEST(StatusPage, ShowsInChromiumWhatStatusGives) {
    const char* browser = "/usr/bin/chromium";
    if (::access(browser, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian: chromium)";
    }
    TempDir dir;
    RunningProgram program({kProgram, "--metrics", "0", "-", dir.Path("out.pcm")});
    const int port = MetricsPort(program);
    ASSERT_GT(port, 0) << program.Console();
    ASSERT_TRUE(program.Write(NoiseBytes(6 * kValuesPerSecond, 37, 8000)));
    const std::string status = SettledStatus(port, 5.5);
    ASSERT_GT(StatusNumber(status, "processed_seconds"), 5.5) << status;

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::vector<std::string> common = {browser,
                                             "--headless",
                                             "--no-sandbox",
                                             "--disable-gpu",
                                             "--no-first-run",
                                             "--user-data-dir=" + dir.Path("profile"),
                                             "--virtual-time-budget=5000"};
    std::vector<std::string> dump = common;
    dump.push_back("--dump-dom");
    dump.push_back(url);
    ASSERT_EQ(RunCommand(dump, dir.Path("dom.html"), 120.0), 0) << ReadText(dir.Path("dom.html"));
    const std::string dom = ReadText(dir.Path("dom.html"));
    ASSERT_NE(dom.find("data-updated=\"yes\""), std::string::npos) << dom;

    struct Shown {
        std::string id, key;
        int index;
    };
    const std::vector<Shown> figures = {{"input_peak_dbfs_0", "input_peak_dbfs", 0},
                                        {"input_peak_dbfs_1", "input_peak_dbfs", 1},
                                        {"output_peak_dbfs_0", "output_peak_dbfs", 0},
                                        {"short_term_lufs", "short_term_lufs", -1},
                                        {"integrated_lufs", "integrated_lufs", -1},
                                        {"true_peak_dbtp", "true_peak_dbtp", -1},
                                        {"gain_reduction_db_0", "gain_reduction_db", 0},
                                        {"gain_reduction_db_4", "gain_reduction_db", 4},
                                        {"xruns", "xruns", -1},
                                        {"processed_seconds", "processed_seconds", -1}};
    for (const Shown& f : figures) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(dom, m, std::regex("id=\"" + f.id + "\">([^<]*)<")))
            << f.id << "\n"
            << dom;
        const double expected = StatusNumber(status, f.key, f.index);
        ASSERT_TRUE(std::isfinite(expected)) << f.key << " in " << status;
        EXPECT_NEAR(std::stod(m[1]), expected, 0.05 + 1e-9) << f.id;
    }

    const std::string picture =
        std::filesystem::path(kProgram).parent_path().string() + "/status-page.png";
    std::vector<std::string> shot = common;
    shot.push_back("--window-size=1000,800");
    shot.push_back("--screenshot=" + picture);
    shot.push_back(url);
    ASSERT_EQ(RunCommand(shot, dir.Path("shot.log"), 120.0), 0) << ReadText(dir.Path("shot.log"));
    const Bytes png = ReadFile(picture);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    EXPECT_EQ(program.Wait().exitCode, 0);
}

// ---- The service manager ------------------------------------------------------------------

class NotifySocket {
public:
    explicit NotifySocket(const std::string& socketPath) : path(socketPath) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    // The next datagram, or "" after `seconds` without one.
    std::string Next(double seconds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) {
            return "";
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
    }

    bool bound = false;

private:
    std::string path;
    int fd = -1;
};

// Readiness once the audio flows; the watchdog kept while the processing loop runs, and not
// while it stands still (here waiting for input: a hang looks the same); the stop announced.
TEST(ServiceNotify, ReadyWatchdogFromTheLoopAndStopping) {
    TempDir dir;
    NotifySocket socket(dir.Path("notify"));
    ASSERT_TRUE(socket.bound);
    ::setenv("NOTIFY_SOCKET", dir.Path("notify").c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    RunningProgram program({kProgram, "-", dir.Path("out.pcm")});
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");

    ASSERT_TRUE(program.Write(NoiseBytes(kValuesPerSecond, 38, 8000)));
    const std::string ready = socket.Next(60.0);
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=processing -", 0), 0u) << ready;

    // Audio flowing: keep-alives.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding && program.Write(NoiseBytes(kValuesPerSecond / 10, 39, 8000))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::string message;
    ASSERT_TRUE(WaitFor([&] { return (message = socket.Next(1.0)) == "WATCHDOG=1"; }, 60.0))
        << message;
    feeding = false;
    feeder.join();

    // The loop waits for input: the keep-alives stop (a second without one).
    ASSERT_TRUE(WaitFor([&] { return socket.Next(1.0).empty(); }, 60.0));
    // and come back with the audio.
    ASSERT_TRUE(program.Write(NoiseBytes(kValuesPerSecond, 40, 8000)));
    ASSERT_TRUE(WaitFor([&] { return socket.Next(1.0) == "WATCHDOG=1"; }, 60.0));

    const ProgramResult result = program.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.console;
    std::string last;
    for (std::string next; !(next = socket.Next(1.0)).empty();) {
        last = next;
    }
    EXPECT_EQ(last, "STOPPING=1");
}

TEST(ServiceUnit, PassesSystemdVerification) {
    const char* analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze, X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian: systemd)";
    }
    TempDir dir;
    // An instance of the template, starting the program just built.
    const std::string unit = dir.Path("quorvane@fm1.service");
    WriteFile(unit, ReadFile(QUORVANE_BUILD_UNIT));
    ASSERT_FALSE(ReadText(unit).empty());
    EXPECT_EQ(RunCommand({analyze, "verify", "--man=no", unit}, dir.Path("verify.log"), 120.0), 0);
    // Warnings (an unknown key, a bad value) pass with status 0: the log must be empty too.
    EXPECT_EQ(ReadText(dir.Path("verify.log")), "");
}

// ---- A sound-device run ----------------------------------------------------------------

// Played to an ALSA card (a recording file behind the clockless null plug-in, so the run goes
// as fast as the machine allows): readiness once audio flows and the watchdog from the loop,
// /metrics and /status of a live run with its xruns, and log lines by the wall clock, not
// by the programme, which here runs far ahead of it.
TEST(SoundDeviceRun, NotifiesServesMetricsWithXrunsAndLogsByTheWallClock) {
    if (MissingDeviceKinds().find("ALSA") != std::string::npos) {
        GTEST_SKIP() << "this build has no ALSA devices";
    }
    TempDir dir;
    const std::string config = dir.Path("asound.conf");
    std::vector<unsigned char> text;
    AppendText(text,
               ("</usr/share/alsa/alsa.conf>\n"
                "pcm.play_file { type file slave.pcm \"null\" file \"" +
                dir.Path("played.wav") +
                "\" format \"wav\" }\n"
                "pcm.play { type plug slave { pcm \"play_file\" format S16_LE channels 2 } }\n")
                   .c_str());
    WriteFile(config, text);
    NotifySocket socket(dir.Path("notify"));
    ASSERT_TRUE(socket.bound);
    ::setenv("NOTIFY_SOCKET", dir.Path("notify").c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    RunningProgram program({kProgram, "--metrics", "0", "--log-interval", "1", "-", "alsa:play",
                            TransparentSettings(dir)});
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("ALSA_CONFIG_PATH");
    const int port = MetricsPort(program);
    ASSERT_GT(port, 0) << program.Console();

    ASSERT_TRUE(program.Write(NoiseBytes(kValuesPerSecond, 41, 8000)));
    const std::string ready = socket.Next(60.0);
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=processing -", 0), 0u) << ready;
    std::string message;
    ASSERT_TRUE(WaitFor([&] { return (message = socket.Next(1.0)) == "WATCHDOG=1"; }, 60.0))
        << message;

    // A minute of programme at once: the card takes it as fast as it comes.
    ASSERT_TRUE(program.Write(NoiseBytes(60 * kValuesPerSecond, 42, 8000)));
    std::string status;
    ASSERT_TRUE(WaitFor([&] {
        status = Http(port, "/status").body;
        return StatusNumber(status, "processed_seconds") >= 60.0;
    })) << status;
    EXPECT_EQ(StatusNumber(status, "live"), 1.0) << status;
    EXPECT_EQ(StatusNumber(status, "xruns"), 0.0) << status;
    const Exposition e = ParseExposition(Http(port, "/metrics").body);
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.samples.at("quorvane_live"), 1.0);
    EXPECT_EQ(e.samples.at("quorvane_xruns_total"), 0.0);

    // Running on, the loop writes a line each second of wall clock.
    static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ S .* xruns 0\n)");
    ASSERT_TRUE(WaitFor([&] {
        const std::string console = program.Console();
        return std::regex_search(console, line);
    })) << program.Console();
    const ProgramResult result = program.Wait();
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.exitCode, 0) << result.console;
    const auto lines = static_cast<double>(
        std::distance(std::sregex_iterator(result.console.begin(), result.console.end(), line),
                      std::sregex_iterator()));
    EXPECT_LE(lines, wallSeconds + 1.0) << result.console;
    std::string last;
    for (std::string next; !(next = socket.Next(1.0)).empty();) {
        last = next;
    }
    EXPECT_EQ(last, "STOPPING=1");
}

} // namespace
} // namespace quorvane::test
