// The running program changed while it runs: reloads by SIGHUP, by the control channel and
// by the polled settings file, RDS data through the control socket as a receiver gets it,
// and clients that flood or vanish. The audio is fed through a pipe, paced so that the
// changes land inside it; every check is on the output, never on how long anything took.

#include "ProgramRunner.h"
#include "frontend/AudioDevice.h"
#include "transmitter/RdsTestDecoder.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

using test::ProgramResult;
using test::RunningProgram;
using test::RunProgram;
using test::TempDir;
using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;
constexpr std::size_t kHeaderBytes = 44;

// A 16-bit stereo WAV of a sine in both channels.
Bytes ToneWave(double seconds, double frequency, double amplitude, std::uint32_t rate = 44100) {
    Bytes audio;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    for (std::size_t n = 0; n < frames; ++n) {
        const auto value = static_cast<std::int16_t>(std::lround(
            amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(n) / rate)));
        test::Append16(audio, value);
        test::Append16(audio, value);
    }
    return test::WaveFile(test::FormatChunkData(1, 2, rate, 16), audio,
                          static_cast<std::uint32_t>(audio.size()));
}

// One client of the control socket, as a script would be: a line out, a line back.
class ControlClient {
public:
    explicit ControlClient(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // The program makes the socket once it has read its settings.
        for (int attempt = 0; attempt < 3000; ++attempt) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                return;
            }
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ControlClient() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool Connected() const { return fd >= 0; }

    void Send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (put <= 0) {
                return;
            }
            done += static_cast<std::size_t>(put);
        }
    }

    // The next reply line; "<no reply>" when none comes within a minute (a hang, not a
    // timing bound: every reply normally takes milliseconds).
    std::string Line() {
        for (;;) {
            const std::size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) {
                return "<no reply>";
            }
            char bytes[4096];
            const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
            if (got <= 0) {
                return "<closed>";
            }
            pending.append(bytes, static_cast<std::size_t>(got));
        }
    }

    // No more lines from this side, as `socat` and `nc -N` do after their input.
    void ShutWriting() { ::shutdown(fd, SHUT_WR); }

    std::string Ask(const std::string& line) {
        Send(line + "\n");
        return Line();
    }

private:
    int fd = -1;
    std::string pending;
};

// Feeds a program's standard input from a thread, so that what the test does meanwhile
// lands inside the audio: quickly up to the last `reserve` bytes, then in crumbs (one batch
// of values every 50 ms, so the program keeps taking commands) until released, then the rest
// at once.
class PacedFeed {
public:
    PacedFeed(RunningProgram& program, const Bytes& bytes, std::size_t reserve)
        : worker([this, &program, &bytes, reserve] {
              std::size_t position = 0;
              while (position < bytes.size()) {
                  const bool held = !released.load();
                  const bool crumbs = held && position + reserve >= bytes.size();
                  const std::size_t piece =
                      !held ? bytes.size() - position
                            : std::min<std::size_t>(crumbs ? 4096 : 8192, bytes.size() - position);
                  if (!program.Write(Bytes(bytes.begin() + static_cast<long>(position),
                                           bytes.begin() + static_cast<long>(position + piece)))) {
                      break;
                  }
                  position += piece;
                  written.store(position);
                  if (held) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(crumbs ? 50 : 2));
                  }
              }
          }) {}
    ~PacedFeed() { Join(); }
    void Release() { released.store(true); }
    void Join() {
        Release();
        if (worker.joinable()) {
            worker.join();
        }
    }
    // Waits until `bytes` have gone into the pipe.
    void WaitForWritten(std::size_t bytes) const {
        while (written.load() < bytes) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    std::atomic<bool> released{false};
    std::atomic<std::size_t> written{0};
    std::thread worker;
};

// A number from a status line.
double StatusNumber(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) {
        return NAN;
    }
    return std::atof(json.c_str() + at + key.size() + 3);
}

int CountLines(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class LiveControl : public testing::Test {
protected:
    std::string Settings(const std::string& name, const std::string& text) {
        Bytes bytes;
        test::AppendText(bytes, text.c_str());
        test::WriteFile(dir.Path(name), bytes);
        return dir.Path(name);
    }
    // The output a run without any change gives.
    Bytes PlainRun(const Bytes& input, const std::string& settings) {
        test::WriteFile(dir.Path("plain-in.wav"), input);
        const ProgramResult result =
            RunProgram({kProgram, dir.Path("plain-in.wav"), dir.Path("plain-out.wav"), settings});
        EXPECT_EQ(result.exitCode, 0) << result.console;
        return test::ReadFile(dir.Path("plain-out.wav"));
    }

    TempDir dir;
};

TEST_F(LiveControl, SixtyReloadsInSixtySecondsLeaveTheOutputBitForBit) {
    const Bytes input = ToneWave(60.0, 1000.0, 12000.0);
    const std::string settings =
        Settings("station.qvp", "[Common]\nPre amplifier=1.2\n[Final Limiter]\nEnabled=1\n");
    const Bytes plain = PlainRun(input, settings);

    const std::string socket = dir.Path("control");
    RunningProgram program({kProgram, "-", dir.Path("live.wav"), settings, "--control", socket});
    PacedFeed feed(program, input, input.size() / 5);
    ControlClient client(socket);
    ASSERT_TRUE(client.Connected());
    struct stat mode {};
    ASSERT_EQ(::stat(socket.c_str(), &mode), 0);
    EXPECT_TRUE(S_ISSOCK(mode.st_mode));
    EXPECT_EQ(mode.st_mode & 0777, 0600u) << "the owner only";

    // Half by the control channel, half by SIGHUP, whose count the status tells.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(client.Ask("reload"), "ok");
        program.Signal(SIGHUP);
        double reloads = 0.0;
        for (int wait = 0; wait < 6000 && reloads < 2 * (i + 1); ++wait) {
            reloads = StatusNumber(client.Ask("status"), "reloads");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(reloads, 2 * (i + 1));
    }
    feed.Join();
    const ProgramResult result = program.Wait();
    ASSERT_EQ(result.exitCode, 0) << result.console;
    EXPECT_EQ(CountLines(result.console, "Settings reloaded from " + settings), 60);
    const Bytes live = test::ReadFile(dir.Path("live.wav"));
    ASSERT_EQ(live.size(), input.size());
    // The same settings again change nothing: not a value differs.
    EXPECT_TRUE(live == plain);
}

TEST_F(LiveControl, AFileThatFailsToReadKeepsTheSettingsAndSaysWhyInOneLine) {
    const Bytes input = ToneWave(20.0, 440.0, 12000.0);
    const std::string settings = Settings("station.qvp", "[Common]\nPost amplifier=0.8\n");
    const Bytes plain = PlainRun(input, settings);

    const std::string socket = dir.Path("control");
    RunningProgram program({kProgram, "-", dir.Path("live.wav"), settings, "--control", socket});
    PacedFeed feed(program, input, input.size() / 4);
    ControlClient client(socket);
    ASSERT_TRUE(client.Connected());
    ASSERT_EQ(::rename(settings.c_str(), dir.Path("elsewhere.qvp").c_str()), 0);
    const std::string reply = client.Ask("reload");
    EXPECT_EQ(reply.rfind("error: cannot read settings file " + settings, 0), 0u) << reply;
    // A file without a single section is no settings file either.
    Settings("station.qvp", "Post amplifier=0.1\n");
    EXPECT_EQ(client.Ask("reload"), "error: no settings found in " + settings);
    EXPECT_EQ(StatusNumber(client.Ask("status"), "reloads"), 0.0);
    feed.Join();
    const ProgramResult result = program.Wait();
    ASSERT_EQ(result.exitCode, 0) << result.console;
    EXPECT_EQ(CountLines(result.console, "Warning: reload: "), 2) << result.console;
    EXPECT_EQ(CountLines(result.console, ", keeping the settings in force\n"), 2);
    EXPECT_TRUE(test::ReadFile(dir.Path("live.wav")) == plain);
}

TEST_F(LiveControl, ThePolledFileIsLoadedWhenItChanges) {
    // Every stage off: the output is the input times the post amplifier, so the moment
    // the polled file takes effect shows in the values.
    const Bytes input = ToneWave(20.0, 440.0, 12000.0);
    const std::string polled = dir.Path("polled.qvp");
    Bytes base = test::ReadFile(test::TransparentSettings(dir));
    test::AppendText(base, ("[Quorvane Dynamic Settings]\nPoll QVP Enabled=1\nPoll QVP File name=" +
                            polled + "\n")
                               .c_str());
    test::WriteFile(dir.Path("station.qvp"), base);
    Settings("polled.qvp", "[Common]\nPost amplifier=1\n");

    const std::string socket = dir.Path("control");
    RunningProgram program(
        {kProgram, "-", dir.Path("live.wav"), dir.Path("station.qvp"), "--control", socket});
    PacedFeed feed(program, input, input.size() / 2);
    ControlClient client(socket);
    ASSERT_TRUE(client.Connected());
    // Unchanged for a while: never loaded.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(StatusNumber(client.Ask("status"), "reloads"), 0.0);
    // Written elsewhere and renamed into place, as a settings editor should.
    Settings("next.qvp", "[Common]\nPost amplifier=0.5\n");
    ASSERT_EQ(::rename(dir.Path("next.qvp").c_str(), polled.c_str()), 0);
    double reloads = 0.0;
    for (int wait = 0; wait < 600 && reloads < 1.0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reloads = StatusNumber(client.Ask("status"), "reloads");
    }
    ASSERT_EQ(reloads, 1.0);
    feed.Join();
    const ProgramResult result = program.Wait();
    ASSERT_EQ(result.exitCode, 0) << result.console;
    EXPECT_EQ(CountLines(result.console, "Settings reloaded from " + polled), 1);

    const std::vector<std::int16_t> in = test::Values(input, kHeaderBytes);
    const std::vector<std::int16_t> out =
        test::Values(test::ReadFile(dir.Path("live.wav")), kHeaderBytes);
    ASSERT_EQ(out.size(), in.size());
    // The start as it was, the end at half the level (one step of dither either way).
    for (std::size_t i = 0; i < 44100; ++i) {
        ASSERT_LE(std::abs(out[i] - in[i]), 1) << i;
    }
    for (std::size_t i = in.size() - 88200; i < in.size(); ++i) {
        ASSERT_LE(std::fabs(out[i] - 0.5 * in[i]), 1.0) << i;
    }
}

// A settings key that changes the chain's latency: the final limiter's look-ahead goes or
// comes. The output stays as long as the input and lined up with it, and the change passes
// in a short fade, with no step.
struct LatencyCase {
    const char* name;
    const char* before; // "[Final Limiter] Enabled" at the start
    const char* after;
};

class LatencyChange : public LiveControl, public testing::WithParamInterface<LatencyCase> {};

TEST_P(LatencyChange, CrossfadesAndKeepsTheOutputLinedUp) {
    const LatencyCase& c = GetParam();
    constexpr double kRate = 44100.0;
    const Bytes input = ToneWave(8.0, 1000.0, 8000.0);
    const std::string settings =
        Settings("station.qvp", std::string("[Final Limiter]\nEnabled=") + c.before + "\n");
    // The reference: the new settings from the start.
    const Bytes reference = PlainRun(
        input, Settings("after.qvp", std::string("[Final Limiter]\nEnabled=") + c.after + "\n"));

    const std::string socket = dir.Path("control");
    RunningProgram program({kProgram, "-", dir.Path("live.wav"), settings, "--control", socket});
    PacedFeed feed(program, input, input.size() / 2);
    ControlClient client(socket);
    ASSERT_TRUE(client.Connected());
    feed.WaitForWritten(input.size() / 2);
    ASSERT_EQ(client.Ask(std::string("[Final Limiter] Enabled=") + c.after), "ok");
    feed.Join();
    const ProgramResult result = program.Wait();
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const std::vector<std::int16_t> all =
        test::Values(test::ReadFile(dir.Path("live.wav")), kHeaderBytes);
    const std::vector<std::int16_t> want = test::Values(reference, kHeaderBytes);
    ASSERT_EQ(all.size(), want.size());
    std::vector<double> left;
    for (std::size_t i = 0; i < all.size(); i += 2) {
        left.push_back(all[i]);
    }
    // The tone's own largest step, from the settled second half of the reference.
    double toneStep = 0.0;
    for (std::size_t i = want.size() / 2 + 2; i < want.size(); i += 2) {
        toneStep = std::max(toneStep, std::fabs(want[i] - want[i - 2]));
    }
    // From 1 s on (the chain settled), no step beyond the tone's own, and the time the
    // level is down: the 50 ms fade, plus what a shorter latency skips.
    const auto first = static_cast<std::size_t>(kRate);
    double largestStep = 0.0;
    int quiet = 0;
    double peak = 0.0;
    for (std::size_t n = left.size() / 2; n < left.size(); ++n) {
        peak = std::max(peak, std::fabs(left[n]));
    }
    constexpr int kCycle = 44; // one period of 1 kHz, nearly
    for (std::size_t n = first; n + kCycle < left.size() - static_cast<std::size_t>(kRate);
         n += kCycle) {
        double cycle = 0.0;
        for (std::size_t k = n; k < n + kCycle; ++k) {
            largestStep = std::max(largestStep, std::fabs(left[k + 1] - left[k]));
            cycle = std::max(cycle, std::fabs(left[k]));
        }
        quiet += cycle < 0.9 * peak ? kCycle : 0;
    }
    EXPECT_LE(largestStep, 1.1 * toneStep);
    EXPECT_GT(quiet, 0) << "the change never happened";
    RecordProperty("quiet_ms", static_cast<int>(1000.0 * quiet / kRate));
    const std::string shrink = std::string(c.before) == "1" ? "shorter" : "longer";
    // The fades spend 45 ms below 90 %. A shorter latency adds the look-ahead the limiter
    // held (0.2 s) as silence; a longer one, the limiter's own start from empty buffers
    // (measured 40 ms, under the fade-in for most of it).
    EXPECT_LE(quiet, static_cast<int>((shrink == "shorter" ? 0.27 : 0.1) * kRate)) << quiet;
    // Lined up: the last second matches the run with the new settings from the start.
    double largestDifference = 0.0;
    for (std::size_t i = want.size() - 2 * 44100; i < want.size(); ++i) {
        largestDifference = std::max(largestDifference, std::fabs(all[i] - want[i]));
    }
    EXPECT_LE(largestDifference, 0.05 * peak) << "not lined up with the input";
}

INSTANTIATE_TEST_SUITE_P(FinalLimiter, LatencyChange,
                         testing::Values(LatencyCase{"SwitchedOff", "1", "0"},
                                         LatencyCase{"SwitchedOn", "0", "1"}),
                         test::CaseName());

TEST_F(LiveControl, RdsDataThroughTheSocketReachesAReceiver) {
    constexpr double kRate = 192000.0;
    const Bytes input = ToneWave(16.0, 440.0, 6000.0, 192000);
    const std::string settings = Settings(
        "station.qvp", "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n"
                       "RDS encoder enabled=1\nRDS PI=49320\nRDS PTY=10\nRDS TP=0\nRDS TA=0\n"
                       "RDS Music=1\nRDS ClockTime Enabled=0\nRDS PS text=STATION\n"
                       "RDS RadioText text=60s:Live from the studio\n");
    const std::string socket = dir.Path("control");
    RunningProgram program({kProgram, "-", dir.Path("live.wav"), settings, "--control", socket});
    PacedFeed feed(program, input, input.size() * 8 / 10);
    ControlClient client(socket);
    ASSERT_TRUE(client.Connected());
    // A PS frame that stays on air leaves RadioText every second group.
    for (const char* line :
         {"ps 10s:ON AIR", "rt Now playing\\: Vera Lynn - White Cliffs", "title White Cliffs",
          "artist Vera Lynn", "pi C201", "pty 5", "tp 1", "ta 1", "ms S"}) {
        ASSERT_EQ(client.Ask(line), "ok") << line;
    }
    // Refused ones change nothing and leave the channel working.
    EXPECT_EQ(client.Ask("pty 99").rfind("error: ", 0), 0u);
    EXPECT_EQ(client.Ask("pi 12345").rfind("error: ", 0), 0u);
    const std::string status = client.Ask("status");
    EXPECT_NE(status.find("\"transmitter\":true,"), std::string::npos) << status;
    EXPECT_NE(status.find("\"rds\":true"), std::string::npos) << status;
    feed.Join();
    const ProgramResult result = program.Wait();
    ASSERT_EQ(result.exitCode, 0) << result.console;

    const std::vector<std::int16_t> values =
        test::Values(test::ReadFile(dir.Path("live.wav")), kHeaderBytes);
    ASSERT_EQ(values.size(), test::Values(input, kHeaderBytes).size());
    // The second half, after the commands.
    std::vector<float> composite;
    for (std::size_t i = values.size() / 2; i + 1 < values.size(); i += 2) {
        composite.push_back(0.5f * static_cast<float>(values[i] + values[i + 1]));
    }
    const test::Reception r = test::Receive(composite, kRate);
    ASSERT_EQ(r.received.invalidBlocks, 0);
    ASSERT_GT(r.received.groups.size(), 40u);
    const test::Group& last = r.received.groups.back();
    EXPECT_EQ(last.info[0], 0xC201);
    EXPECT_EQ(last.pty(), 5);
    EXPECT_TRUE(last.tp());
    const test::Group* service = nullptr;
    for (const test::Group& g : r.received.groups) {
        service = g.type() == 0 ? &g : service;
    }
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->ta());
    EXPECT_FALSE(service->music());
    EXPECT_EQ(r.ps.name, "ON AIR  ");
    EXPECT_EQ(r.radioText.complete, "Now playing: Vera Lynn - White Cliffs");

    ASSERT_TRUE(r.radioTextPlus.announced);
    EXPECT_TRUE(r.radioTextPlus.itemRunning);
    EXPECT_EQ(r.radioTextPlus.Tagged(1, r.radioText.complete), "White Cliffs");
    EXPECT_EQ(r.radioTextPlus.Tagged(4, r.radioText.complete), "Vera Lynn");
}

// What stands at the socket's name decides: a stale socket of an ended run is replaced; a
// file, or a socket that another program still listens on, is never touched and stops the
// run before it starts.
struct SocketCase {
    const char* name;
    const char* standing; // "file", "stale", "listening"
    int exitCode;
    const char* message;
};

class ControlSocketName : public LiveControl, public testing::WithParamInterface<SocketCase> {};

TEST_P(ControlSocketName, OnlyAStaleSocketIsReplaced) {
    const SocketCase& c = GetParam();
    const std::string socket = dir.Path("control");
    int listener = -1;
    if (std::string(c.standing) == "file") {
        Settings("control", "precious\n");
    } else {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        if (std::string(c.standing) == "stale") {
            ::close(listener); // the name stays behind, nobody answers
            listener = -1;
        }
    }
    test::WriteFile(dir.Path("in.wav"), ToneWave(0.5, 440.0, 1000.0));
    const ProgramResult result =
        RunProgram({kProgram, "--control", socket, dir.Path("in.wav"), dir.Path("out.wav")});
    if (listener >= 0) {
        ::close(listener);
    }
    EXPECT_EQ(result.exitCode, c.exitCode) << result.console;
    EXPECT_NE(result.console.find(c.message), std::string::npos) << result.console;
    if (std::string(c.standing) == "file") {
        EXPECT_EQ(test::ReadFile(socket), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's', '\n'}));
    }
    EXPECT_EQ(test::FileExists(dir.Path("out.wav")), c.exitCode == 0);
    // The program's own socket goes with it; another's stays.
    EXPECT_EQ(test::FileExists(socket), std::string(c.standing) != "stale");
}

INSTANTIATE_TEST_SUITE_P(
    Standing, ControlSocketName,
    testing::Values(SocketCase{"RegularFile", "file", 1, "it exists and is not a socket"},
                    SocketCase{"StaleSocket", "stale", 0, "DELAY:"},
                    SocketCase{"LiveSocket", "listening", 1, "another program is listening on it"}),
    test::CaseName());

TEST_F(LiveControl, FloodingAndVanishingClientsNeverStallTheAudio) {
    const Bytes input = ToneWave(30.0, 1000.0, 12000.0);
    const std::string settings = Settings("station.qvp", "[Common]\nPre amplifier=1\n");
    const Bytes plain = PlainRun(input, settings);

    const std::string socket = dir.Path("control");
    RunningProgram program({kProgram, "-", dir.Path("live.wav"), settings, "--control", socket});
    PacedFeed feed(program, input, input.size() / 2);
    {
        // One floods lines (status, refused ones, a line far over the limit) and never
        // reads a reply; others connect, send half a line and go.
        ControlClient flood(socket);
        ASSERT_TRUE(flood.Connected());
        std::string burst;
        for (int i = 0; i < 2000; ++i) {
            burst += "status\nbogus\n[Common] Pre amplifier=1e9\n";
        }
        burst += std::string(100000, 'x') + "\n";
        std::thread flooder([&] {
            for (int i = 0; i < 20; ++i) {
                flood.Send(burst);
            }
        });
        for (int i = 0; i < 50; ++i) {
            ControlClient gone(socket);
            gone.Send("rt half a li");
        }
        // Meanwhile a well-behaved client is answered, also after it shut its side.
        ControlClient polite(socket);
        ASSERT_TRUE(polite.Connected());
        EXPECT_EQ(polite.Ask("status").front(), '{');
        polite.Send("ms M\nnonsense\n");
        polite.ShutWriting();
        EXPECT_EQ(polite.Line(), "ok");
        EXPECT_EQ(polite.Line(), "error: unknown command \"nonsense\"");
        EXPECT_EQ(polite.Line(), "<closed>");
        feed.Release();
        flooder.join();
    }
    feed.Join();
    const ProgramResult result = program.Wait();
    ASSERT_EQ(result.exitCode, 0) << result.console;
    // Nothing the clients sent could change the audio.
    EXPECT_TRUE(test::ReadFile(dir.Path("live.wav")) == plain);
}

// ---- A sound-device run ----------------------------------------------------------------

// The largest |value| of a stretch of 16-bit values.
int PeakOf(const Bytes& bytes, std::size_t from, std::size_t to) {
    int peak = 0;
    for (std::size_t at = from; at + 1 < to; at += 2) {
        const auto v = static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8);
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    return peak;
}

// Played to an ALSA card (a recording file behind the clockless null plug-in), the run
// answers `status` as a live one with its devices' xrun count, and a settings key sent over
// the socket changes the level the card plays: half of it for "Post amplifier=0.5".
TEST_F(LiveControl, ASoundDeviceRunAnswersStatusAndTakesASettingsKey) {
    if (MissingDeviceKinds().find("ALSA") != std::string::npos) {
        GTEST_SKIP() << "this build has no ALSA devices";
    }
    const std::string played = dir.Path("played.wav");
    const std::string config =
        Settings("asound.conf", "</usr/share/alsa/alsa.conf>\n"
                                "pcm.play_file { type file slave.pcm \"null\" file \"" +
                                    played +
                                    "\" format \"wav\" }\n"
                                    "pcm.play { type plug slave { pcm \"play_file\" format S16_LE "
                                    "channels 2 } }\n");
    const std::string settings = test::TransparentSettings(dir, "1");
    const Bytes input = ToneWave(4.0, 1000.0, 8000.0);
    const auto half = static_cast<long>(kHeaderBytes + (input.size() - kHeaderBytes) / 8 * 4);

    const std::string socket = dir.Path("control");
    ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    RunningProgram program({kProgram, "-", "alsa:play", settings, "--control", socket});
    ::unsetenv("ALSA_CONFIG_PATH");
    ControlClient client(socket);
    ASSERT_TRUE(client.Connected()) << program.Console();
    ASSERT_TRUE(program.Write(Bytes(input.begin(), input.begin() + half)));
    std::string status;
    for (int wait = 0; wait < 6000 && !(StatusNumber(status, "processed_seconds") >= 1.9); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = client.Ask("status");
    }
    ASSERT_GE(StatusNumber(status, "processed_seconds"), 1.9) << status;
    EXPECT_NE(status.find("\"live\":true"), std::string::npos) << status;
    EXPECT_EQ(StatusNumber(status, "xruns"), 0.0) << status;

    ASSERT_EQ(client.Ask("[Common] Post amplifier=0.5"), "ok");
    double reloads = 0.0;
    for (int wait = 0; wait < 6000 && reloads < 1.0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reloads = StatusNumber(client.Ask("status"), "reloads");
    }
    ASSERT_EQ(reloads, 1.0);
    ASSERT_TRUE(program.Write(Bytes(input.begin() + half, input.end())));
    const ProgramResult result = program.Wait();
    ASSERT_EQ(result.exitCode, 0) << result.console;
    EXPECT_EQ(result.console.find("Xrun"), std::string::npos) << result.console;

    // The card got the first half at full level, then silence while the input paused, then
    // the second half: its first and last second of tone are compared.
    const Bytes out = test::ReadFile(played);
    ASSERT_GT(out.size(), kHeaderBytes + 4 * 44100 * 4);
    std::size_t first = kHeaderBytes;
    while (first < out.size() && PeakOf(out, first, first + 2) < 1000) {
        first += 2;
    }
    std::size_t last = out.size();
    while (last > first && PeakOf(out, last - 2, last) < 1000) {
        last -= 2;
    }
    const std::size_t second = 44100 * 4;
    ASSERT_GT(last, first + 2 * second);
    const int before = PeakOf(out, first, first + second);
    const int after = PeakOf(out, last - second, last);
    EXPECT_NEAR(before, 8000, 40);
    EXPECT_NEAR(after, 4000, 40);
}

} // namespace
} // namespace quorvane
