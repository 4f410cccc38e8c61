#include "frontend/ChildProcess.h"
#include "frontend/ProgramRunner.h"

#include <gtest/gtest.h>

#if QUORVANE_TEST_JACK

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <numbers>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The live run through the built program against a JACK server that the test starts (the
// dummy backend, which has a clock of its own and needs no hardware) and stops by its pid.
// A recording client of the test's own takes what the program plays.

namespace quorvane {
namespace {

using test::RunProgram;
using test::TempDir;

constexpr int kServerRate = 192000;

std::vector<unsigned char> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int WaitExit(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

pid_t Start(const std::vector<std::string>& arguments, const std::string& consolePath,
            int inputFd) {
    return test::StartChild(arguments, consolePath, inputFd);
}

// Records the left port it owns into memory, from the server's thread.
struct Recorder {
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {};
    std::vector<float> left = std::vector<float>(static_cast<std::size_t>(kServerRate) * 12);
    std::atomic<std::size_t> frames{0};

    static int Process(jack_nframes_t n, void* self) {
        auto& r = *static_cast<Recorder*>(self);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(r.ports[0], n));
        std::size_t at = r.frames.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < n && at < r.left.size(); ++i) {
            r.left[at++] = in[i];
        }
        r.frames.store(at, std::memory_order_release);
        return 0;
    }
};

// Power of `signal` at `hz` over the window (Goertzel).
double PowerAt(const float* x, std::size_t n, double hz) {
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * hz / kServerRate);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (static_cast<double>(n) * static_cast<double>(n));
}

class JackLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/jackd", X_OK) != 0) {
            GTEST_SKIP() << "jackd is not installed (Debian: jackd2)";
        }
        // A server of this test's own: parallel tests do not meet, nothing starts another.
        serverName = "quorvane-test-" + std::to_string(::getpid());
        ::setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        server = Start({"jackd", "-r", "-n", serverName, "-d", "dummy", "-r",
                        std::to_string(kServerRate), "-p", "1024"},
                       dir.Path("jackd.txt"), -1);
        for (int i = 0; i < 3000 && recorder.client == nullptr; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            recorder.client = jack_client_open("rec", JackNoStartServer, nullptr);
        }
        ASSERT_NE(recorder.client, nullptr) << "the JACK server did not start";
        recorder.ports[0] = jack_port_register(recorder.client, "left", JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsInput, 0);
        recorder.ports[1] = jack_port_register(recorder.client, "right", JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsInput, 0);
        jack_set_process_callback(recorder.client, &Recorder::Process, &recorder);
        ASSERT_EQ(jack_activate(recorder.client), 0);
    }
    void TearDown() override {
        if (recorder.client != nullptr) {
            jack_client_close(recorder.client);
        }
        if (server > 0) {
            ::kill(server, SIGTERM);
            WaitExit(server, std::chrono::seconds(20));
        }
    }

    TempDir dir;
    std::string serverName;
    pid_t server = -1;
    Recorder recorder;
};

// A 48 kHz programme through a pipe whose writer pauses for 1.5 s, the multiplex to JACK at
// 192 kHz: the program's ports exist and are connected to the pattern's ports, and the
// recording client receives a composite whose pilot and RDS never stop, the pause included.
TEST_F(JackLive, TheMultiplexKeepsItsPilotAndRdsThroughAnInputStall) {
    const std::string programme = dir.Path("programme.wav");
    ASSERT_EQ(
        RunProgram({QUORVANE_SIGGEN, "--seconds", "2", "--rate", "48000", programme}).exitCode, 0);
    const std::vector<unsigned char> wav = Slurp(programme);
    std::ofstream(dir.Path("fm.qvp")) << "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n"
                                         "RDS encoder enabled=1\n";
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const std::string console = dir.Path("console.txt");
    const pid_t pid = Start(
        {QUORVANE_BINARY, "--mpx-out", "jack:rec:", "-", dir.Path("out.wav"), dir.Path("fm.qvp")},
        console, pipeEnds[0]);
    ::close(pipeEnds[0]);
    std::signal(SIGPIPE, SIG_IGN);
    auto feed = [&](std::size_t from, std::size_t to) {
        for (std::size_t done = from; done < to;) {
            const ssize_t put = ::write(pipeEnds[1], wav.data() + done, to - done);
            if (put <= 0) {
                return;
            }
            done += static_cast<std::size_t>(put);
        }
    };
    const std::size_t half = 44 + (wav.size() - 44) / 2 / 4 * 4;
    feed(0, half);
    // The ports while it runs: registered under the program's client, connected to ours.
    bool connected = false;
    for (int i = 0; i < 1500 && !connected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (jack_port_t* port = jack_port_by_name(recorder.client, "quorvane_mpx:left")) {
            connected = jack_port_connected_to(port, "rec:left") != 0;
        }
    }
    EXPECT_TRUE(connected) << "quorvane_mpx:left is not connected to rec:left";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the writer pauses
    feed(half, wav.size());
    ::close(pipeEnds[1]);
    ASSERT_EQ(WaitExit(pid, std::chrono::seconds(120)), 0) << Slurp(console).data();
    const std::vector<unsigned char> consoleBytes = Slurp(console);
    const std::string text(consoleBytes.begin(), consoleBytes.end());
    EXPECT_NE(text.find("Input stalled"), std::string::npos) << text;

    // From the first composite value to the last: 20 ms windows, each with its pilot and its
    // RDS (the power of its band, 57 kHz ± 2.4 kHz). Without the silence
    // the pause would leave 1.5 s of nothing; a few windows may be lost to an xrun on a busy
    // machine, so nine windows in ten must carry both.
    const std::size_t recorded = recorder.frames.load();
    const float* x = recorder.left.data();
    std::size_t first = 0;
    while (first < recorded && x[first] == 0.0f) {
        ++first;
    }
    std::size_t last = recorded;
    while (last > first && x[last - 1] == 0.0f) {
        --last;
    }
    // Two seconds of programme and a second of the pause at least (the buffer covers the rest).
    ASSERT_GT(last - first, static_cast<std::size_t>(kServerRate) * 5 / 2) << "too little received";
    constexpr std::size_t kWindow = kServerRate / 50;
    std::vector<double> pilot, rds;
    for (std::size_t at = first; at + kWindow <= last; at += kWindow) {
        pilot.push_back(PowerAt(x + at, kWindow, 19000.0));
        double band = 0.0; // every 50 Hz bin of the window from 54.6 to 59.4 kHz
        for (double hz = 54600.0; hz <= 59400.0; hz += 50.0) {
            band += PowerAt(x + at, kWindow, hz);
        }
        rds.push_back(band);
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double pilotMedian = median(pilot);
    const double rdsMedian = median(rds);
    ASSERT_GT(pilotMedian, 1e-6);
    std::size_t carrying = 0;
    for (std::size_t i = 0; i < pilot.size(); ++i) {
        // Pilot within ±1 dB of its usual power, RDS above half its usual.
        if (pilot[i] > pilotMedian * 0.79 && pilot[i] < pilotMedian * 1.26 &&
            rds[i] > rdsMedian * 0.5) {
            ++carrying;
        }
    }
    EXPECT_GE(carrying * 10, pilot.size() * 9)
        << carrying << " of " << pilot.size() << " windows carry pilot and RDS\n"
        << text;
}

// The control socket's `status` line, asked once.
std::string AskStatus(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string line;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, "status\n", 7, MSG_NOSIGNAL) == 7) {
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
            line += c;
        }
    }
    ::close(fd);
    return line;
}

double StatusNumber(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? NAN : std::atof(json.c_str() + at + key.size() + 3);
}

// Captured from a JACK server at 48 kHz into a pipe that the test stops reading for two
// seconds: the loop waits on the pipe, the capture's ring overflows, and the status that the
// control socket gives counts the overruns, as the console does.
TEST(JackLiveStatus, CountsTheCaptureOverrunsOfAStalledLoop) {
    if (::access("/usr/bin/jackd", X_OK) != 0) {
        GTEST_SKIP() << "jackd is not installed (Debian: jackd2)";
    }
    TempDir dir;
    const std::string serverName = "quorvane-status-" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    const pid_t server =
        Start({"jackd", "-r", "-n", serverName, "-d", "dummy", "-r", "48000", "-p", "256"},
              dir.Path("jackd.txt"), -1);
    struct ServerStop {
        pid_t pid;
        ~ServerStop() {
            ::kill(pid, SIGTERM);
            WaitExit(pid, std::chrono::seconds(20));
        }
    } serverStop{server};
    jack_client_t* probe = nullptr;
    for (int i = 0; i < 500 && probe == nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        probe = jack_client_open("probe", JackNoStartServer, nullptr);
    }
    ASSERT_NE(probe, nullptr) << "the JACK server did not start";
    jack_client_close(probe);

    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const std::string socket = dir.Path("control");
    const std::string console = dir.Path("console.txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(output[1], 1);
        ::dup2(err, 2);
        for (int fd = 3; fd < 64; ++fd) {
            ::close(fd);
        }
        ::execl(QUORVANE_BINARY, QUORVANE_BINARY, "--control", socket.c_str(),
                "jack:system:capture_", "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    std::atomic<bool> reading{true};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char bytes[65536];
        while (!done) {
            if (!reading) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd p{output[0], POLLIN, 0};
            if (::poll(&p, 1, 50) == 1 && ::read(output[0], bytes, sizeof bytes) <= 0) {
                break;
            }
        }
    });
    std::string status;
    for (int i = 0; i < 3000 && !(StatusNumber(status, "processed_seconds") > 0.5); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = AskStatus(socket);
    }
    EXPECT_GT(StatusNumber(status, "processed_seconds"), 0.5) << status;
    // A loaded machine may already have dropped a period; the stall must add to that count.
    const double xrunsBefore = StatusNumber(status, "xruns");

    reading = false;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    reading = true;
    for (int i = 0; i < 3000 && !(StatusNumber(status, "xruns") > xrunsBefore); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = AskStatus(socket);
    }
    ::kill(pid, SIGTERM);
    const int code = WaitExit(pid, std::chrono::seconds(60));
    done = true;
    reader.join();
    ::close(output[0]);
    const std::vector<unsigned char> bytes = Slurp(console);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(code, 143) << text;
    EXPECT_GE(StatusNumber(status, "xruns"), xrunsBefore + 1.0) << status << "\n" << text;
    EXPECT_NE(text.find("Xrun on jack:system:capture_ (capture), recovered"), std::string::npos)
        << text;
}

} // namespace
} // namespace quorvane

#endif
