#include "frontend/AudioDevice.h"
#include "frontend/ChildProcess.h"
#include "frontend/ProgramRunner.h"
#include "transmitter/RdsTestDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The live run through the built program against ALSA devices without hardware: a private
// configuration of `file` PCMs on the `null` plug-in, so a capture reads a known file and a
// playback records what would have been played.

namespace quorvane {
namespace {

using test::RunProgram;
using test::TempDir;

std::vector<unsigned char> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Save(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::uint32_t Little32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

long FileSize(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? static_cast<long>(s.st_size) : 0;
}

// Starts the program with one more environment variable (ALSA_CONFIG_PATH, say), its
// standard input from `inputFd` (-1: /dev/null) and its console into `consolePath`.
pid_t StartProgram(const std::vector<std::string>& arguments, const std::string& variable,
                   const std::string& value, const std::string& consolePath, int inputFd = -1) {
    return test::StartChild(arguments, consolePath, inputFd, variable, value);
}

pid_t StartWithAlsaConfig(const std::vector<std::string>& arguments, const std::string& config,
                          const std::string& consolePath) {
    return StartProgram(arguments, "ALSA_CONFIG_PATH", config, consolePath);
}

std::string Text(const std::string& path) {
    const std::vector<unsigned char> bytes = Slurp(path);
    return {bytes.begin(), bytes.end()};
}

// Waits for the child to exit; -1 when it does not within the time.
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

class AlsaLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (MissingDeviceKinds().find("ALSA") != std::string::npos) {
            GTEST_SKIP() << "this build has no ALSA devices";
        }
    }
    TempDir dir;
};

// A 48 kHz programme captured from a card and played to a programme card and a 192 kHz
// multiplex card, as the README's first recipe: what the cards would play equals what the
// file run writes for the same input, byte for byte, main output and multiplex alike (one
// clock, no resampling). A signal ends the run with 143 and every device closed cleanly.
TEST_F(AlsaLive, PlayedBytesEqualTheFileRunAndTheMultiplexEqualsMpxOut) {
    const std::string programme = dir.Path("programme.wav");
    ASSERT_EQ(
        RunProgram({QUORVANE_SIGGEN, "--seconds", "2", "--rate", "48000", programme}).exitCode, 0);
    // The capture reads the programme's audio and a second of silence after it, which covers
    // every delay of the chain; what the plug-in delivers after the end of its file is not
    // defined, so only the moments before it are compared.
    std::vector<unsigned char> wav = Slurp(programme);
    std::vector<unsigned char> audio(wav.begin() + 44, wav.end());
    audio.resize(audio.size() + 48000 * 4, 0);
    {
        std::ofstream(dir.Path("capture.raw"), std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.data()),
                   static_cast<std::streamsize>(audio.size()));
    }
    std::vector<unsigned char> batchInput(wav.begin(), wav.begin() + 44);
    batchInput.insert(batchInput.end(), audio.begin(), audio.end());
    const std::uint32_t dataSize = static_cast<std::uint32_t>(audio.size());
    std::memcpy(batchInput.data() + 40, &dataSize, 4);
    const std::uint32_t riffSize = dataSize + 36;
    std::memcpy(batchInput.data() + 4, &riffSize, 4);
    {
        std::ofstream(dir.Path("batch-in.wav"), std::ios::binary)
            .write(reinterpret_cast<const char*>(batchInput.data()),
                   static_cast<std::streamsize>(batchInput.size()));
    }

    const std::string config = dir.Path("asound.conf");
    Save(config, "</usr/share/alsa/alsa.conf>\n"
                 "pcm.cap { type file slave.pcm \"null\" infile \"" +
                     dir.Path("capture.raw") +
                     "\" file \"/dev/null\" format \"raw\" }\n"
                     "pcm.play_file { type file slave.pcm \"null\" file \"" +
                     dir.Path("played.wav") +
                     "\" format \"wav\" }\n"
                     "pcm.play { type plug slave { pcm \"play_file\" format S16_LE channels 2 } }\n"
                     "pcm.mpx_file { type file slave.pcm \"null\" file \"" +
                     dir.Path("mpx.wav") +
                     "\" format \"wav\" }\n"
                     "pcm.mpx { type plug slave { pcm \"mpx_file\" format S16_LE channels 2 } }\n");
    // The FM transmitter with RDS; the clock-time group is off, since the live run sends
    // the time of day and the file run the programme's.
    const std::string settings = dir.Path("live.qvp");
    Save(settings, "[Soundcard - Input]\nDevice ID=cap\nSample rate=48000\n"
                   "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\nRDS encoder enabled=1\n"
                   "RDS ClockTime Enabled=0\n");

    const std::string console = dir.Path("console.txt");
    const pid_t pid = StartWithAlsaConfig(
        {QUORVANE_BINARY, "--mpx-out", "alsa:mpx", "alsa:", "alsa:play", settings}, config,
        console);
    // The null plug-in has no clock: the run goes as fast as it can. Enough once the
    // multiplex holds the whole capture file's moments.
    const long wanted = 44 + static_cast<long>(audio.size()) * 4 + 65536;
    for (int i = 0; i < 6000 && FileSize(dir.Path("mpx.wav")) < wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGTERM);
    ASSERT_EQ(WaitExit(pid, std::chrono::seconds(60)), 143) << Text(console);
    const std::string text = Text(console);
    EXPECT_NE(text.find("End-to-end delay: "), std::string::npos) << text;
    EXPECT_EQ(text.find("Xrun"), std::string::npos) << text;

    ASSERT_EQ(RunProgram({QUORVANE_BINARY, "--mpx-out", dir.Path("batch-mpx.wav"),
                          dir.Path("batch-in.wav"), dir.Path("batch-out.wav"), settings})
                  .exitCode,
              0);
    const std::vector<unsigned char> played = Slurp(dir.Path("played.wav"));
    const std::vector<unsigned char> mpx = Slurp(dir.Path("mpx.wav"));
    const std::vector<unsigned char> batch = Slurp(dir.Path("batch-out.wav"));
    const std::vector<unsigned char> batchMpx = Slurp(dir.Path("batch-mpx.wav"));
    ASSERT_GT(played.size(), 44u);
    ASSERT_GT(mpx.size(), 44u);
    // Closed cleanly: the plug-in wrote the real sizes into the headers.
    EXPECT_EQ(Little32(played, 40), played.size() - 44);
    EXPECT_EQ(Little32(mpx, 40), mpx.size() - 44);
    EXPECT_EQ(Little32(mpx, 24), 192000u);
    EXPECT_EQ(Little32(batchMpx, 24), 192000u);

    // The programme's own moments: the capture file less the second after it.
    const std::size_t compared = audio.size() - 48000 * 4;
    ASSERT_GE(played.size(), 44 + compared);
    EXPECT_TRUE(std::equal(batch.begin() + 44, batch.begin() + 44 + static_cast<long>(compared),
                           played.begin() + 44))
        << "the programme card plays other bytes than the file run writes";
    ASSERT_GE(mpx.size(), 44 + 4 * compared);
    EXPECT_TRUE(std::equal(batchMpx.begin() + 44,
                           batchMpx.begin() + 44 + static_cast<long>(4 * compared),
                           mpx.begin() + 44))
        << "the multiplex card plays another composite than --mpx-out writes";
}

// In a live run the RDS clock is the wall clock: started with SOURCE_DATE_EPOCH in 2010 (which
// a file run would show), the PS display shows the time of day while it runs.
TEST_F(AlsaLive, TheRdsClockFollowsTheWallClock) {
    const std::string programme = dir.Path("programme.raw");
    ASSERT_EQ(RunProgram({QUORVANE_SIGGEN, "--raw", "--seconds", "4", "--rate", "48000", programme})
                  .exitCode,
              0);
    const std::string config = dir.Path("asound.conf");
    Save(config, "</usr/share/alsa/alsa.conf>\n"
                 "pcm.cap { type file slave.pcm \"null\" infile \"" +
                     programme +
                     "\" file \"/dev/null\" format \"raw\" }\n"
                     "pcm.mpx_file { type file slave.pcm \"null\" file \"" +
                     dir.Path("mpx.wav") +
                     "\" format \"wav\" }\n"
                     "pcm.mpx { type plug slave { pcm \"mpx_file\" format S16_LE channels 2 } }\n");
    const std::string settings = dir.Path("clock.qvp");
    Save(settings, "[Soundcard - Input]\nDevice ID=cap\nSample rate=48000\n"
                   "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\nRDS encoder enabled=1\n"
                   "RDS PS text=1s:\\T02h\\:\\T02m\n");
    ::setenv("SOURCE_DATE_EPOCH", "1262303998", 1);
    ::setenv("TZ", "UTC0", 1);
    const std::time_t started = std::time(nullptr);
    const pid_t pid = StartWithAlsaConfig(
        {QUORVANE_BINARY, "--mpx-out", "alsa:mpx", "alsa:", "/dev/null", settings}, config,
        dir.Path("console.txt"));
    ::unsetenv("SOURCE_DATE_EPOCH");
    ::unsetenv("TZ");
    const long wanted = 44 + 3L * 192000 * 4; // three seconds of composite
    for (int i = 0; i < 6000 && FileSize(dir.Path("mpx.wav")) < wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGTERM);
    ASSERT_EQ(WaitExit(pid, std::chrono::seconds(60)), 143) << Text(dir.Path("console.txt"));
    const std::time_t ended = std::time(nullptr);

    const std::vector<unsigned char> bytes = Slurp(dir.Path("mpx.wav"));
    std::vector<float> composite;
    for (std::size_t at = 44; at + 4 <= bytes.size() && composite.size() < 3 * 192000; at += 4) {
        composite.push_back(
            static_cast<float>(static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8)));
    }
    const test::Reception reception = test::Receive(composite, 192000.0);
    ASSERT_EQ(reception.ps.name.size(), 8u) << "no PS name received";
    auto shown = [](std::time_t t) {
        std::tm utc{};
        gmtime_r(&t, &utc);
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d", utc.tm_hour, utc.tm_min);
        return std::string(text);
    };
    const std::string name = reception.ps.name.substr(0, 5);
    EXPECT_TRUE(name == shown(started) || name == shown(ended))
        << "PS shows " << reception.ps.name << ", the wall clock " << shown(started);
}

// A file played to a multiplex card: the run ends with the file, the main output is the file
// run's to the byte (its drain included), and the card has played every moment of the
// composite that --mpx-out writes.
TEST_F(AlsaLive, AFileToAMultiplexCardEndsWithTheFileAndPlaysAllOfIt) {
    const std::string programme = dir.Path("programme.wav");
    ASSERT_EQ(
        RunProgram({QUORVANE_SIGGEN, "--seconds", "2", "--rate", "48000", programme}).exitCode, 0);
    const std::string config = dir.Path("asound.conf");
    Save(config, "</usr/share/alsa/alsa.conf>\n"
                 "pcm.mpx_file { type file slave.pcm \"null\" file \"" +
                     dir.Path("mpx.wav") +
                     "\" format \"wav\" }\n"
                     "pcm.mpx { type plug slave { pcm \"mpx_file\" format S16_LE channels 2 } }\n");
    const std::string settings = dir.Path("fm.qvp");
    Save(settings, "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\nRDS encoder enabled=1\n"
                   "RDS ClockTime Enabled=0\n");
    const pid_t pid = StartWithAlsaConfig(
        {QUORVANE_BINARY, "--mpx-out", "alsa:mpx", programme, dir.Path("live.wav"), settings},
        config, dir.Path("console.txt"));
    ASSERT_EQ(WaitExit(pid, std::chrono::seconds(120)), 0) << Text(dir.Path("console.txt"));
    ASSERT_EQ(RunProgram({QUORVANE_BINARY, "--mpx-out", dir.Path("batch-mpx.wav"), programme,
                          dir.Path("batch.wav"), settings})
                  .exitCode,
              0);
    EXPECT_TRUE(Slurp(dir.Path("live.wav")) == Slurp(dir.Path("batch.wav")));
    const std::vector<unsigned char> mpx = Slurp(dir.Path("mpx.wav"));
    const std::vector<unsigned char> batchMpx = Slurp(dir.Path("batch-mpx.wav"));
    ASSERT_GE(mpx.size(), batchMpx.size());
    EXPECT_TRUE(std::equal(batchMpx.begin() + 44, batchMpx.end(), mpx.begin() + 44));
}

// A device the build or the system cannot open stops the run at once, naming it.
TEST_F(AlsaLive, AnUnknownDeviceIsRefusedByName) {
    Save(dir.Path("asound.conf"), "</usr/share/alsa/alsa.conf>\n");
    const std::string console = dir.Path("console.txt");
    const pid_t pid = StartWithAlsaConfig({QUORVANE_BINARY, "alsa:no_such_pcm", dir.Path("o.raw")},
                                          dir.Path("asound.conf"), console);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(30)), 1);
    const std::string text = Text(console);
    EXPECT_NE(text.find("alsa:no_such_pcm"), std::string::npos) << text;
    EXPECT_NE(text.find("no_such_pcm"), std::string::npos) << text;
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// A pipe that delivers 0.6 s of programme and then stays open: every value the chain can
// give for it (all but its delay) comes out before the writer sends more or closes, instead
// of waiting for a whole buffer of input.
TEST(PipedInput, IsPassedOnAsItArrives) {
    TempDir dir;
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    const std::string console = dir.Path("console.txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        const int err = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        for (int fd = 3; fd < 64; ++fd) {
            ::close(fd);
        }
        ::execl(QUORVANE_BINARY, QUORVANE_BINARY, "-", "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    constexpr std::size_t kValues = 52920; // 0.6 s at 44.1 kHz, raw stereo
    std::vector<unsigned char> audio(2 * kValues);
    for (std::size_t i = 0; i < kValues; ++i) {
        const auto v = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(8000.0 * std::sin(static_cast<double>(i / 2) * 0.0712)));
        audio[2 * i] = static_cast<unsigned char>(v & 0xFF);
        audio[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    ASSERT_EQ(::write(input[1], audio.data(), audio.size()), static_cast<ssize_t>(audio.size()));

    // The console states the delay before the audio starts.
    std::size_t delay = 0;
    for (int i = 0; i < 3000 && delay == 0; ++i) {
        const std::string text = Text(console);
        const std::size_t at = text.find("DELAY: ");
        if (at != std::string::npos) {
            delay = std::stoul(text.substr(at + 7));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(delay, 0u);
    ASSERT_LT(delay, kValues);
    const std::size_t expected = 2 * (kValues - delay);
    std::size_t received = 0;
    unsigned char buffer[65536];
    while (received < expected) {
        pollfd ready{output[0], POLLIN, 0};
        if (::poll(&ready, 1, 60000) <= 0) {
            break; // nothing for a minute: the output waits for input that is not coming
        }
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        received += static_cast<std::size_t>(got);
    }
    EXPECT_EQ(received, expected) << "values held back while the input pipe stays open";
    ::close(input[1]);
    while (::read(output[0], buffer, sizeof buffer) > 0) {
    }
    ::close(output[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

class LowLatencyPath : public ::testing::TestWithParam<int> {};

// With "Process for low latency" on, the path from a capture card to a playback card, as the
// console states it at start (the chain's delay and the device buffers), stays under 200 ms.
TEST_P(LowLatencyPath, CaptureToPlaybackStaysUnder200Ms) {
    if (MissingDeviceKinds().find("ALSA") != std::string::npos) {
        GTEST_SKIP() << "this build has no ALSA devices";
    }
    TempDir dir;
    const std::string rate = std::to_string(GetParam());
    Save(dir.Path("asound.conf"),
         "</usr/share/alsa/alsa.conf>\n"
         "pcm.cap { type file slave.pcm \"null\" infile \"/dev/zero\" file \"/dev/null\" "
         "format \"raw\" }\n"
         "pcm.play { type plug slave { pcm \"null\" format S16_LE channels 2 } }\n");
    Save(dir.Path("low.qvp"), "[Common]\nProcess for low latency=1\n[Soundcard - Input]\n"
                              "Device ID=cap\nSample rate=" +
                                  rate + "\n");
    const std::string console = dir.Path("console.txt");
    const pid_t pid =
        StartWithAlsaConfig({QUORVANE_BINARY, "alsa:", "alsa:play", dir.Path("low.qvp")},
                            dir.Path("asound.conf"), console);
    std::string text;
    for (int i = 0; i < 3000 && text.find("End-to-end delay: ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = Text(console);
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(60)), 143);
    const std::size_t at = text.find("End-to-end delay: ");
    ASSERT_NE(at, std::string::npos) << text;
    const double milliseconds = std::stod(text.substr(at + 18));
    EXPECT_GT(milliseconds, 0.0);
    EXPECT_LT(milliseconds, 200.0) << text.substr(at, 90);
}

INSTANTIATE_TEST_SUITE_P(Rates, LowLatencyPath, ::testing::Values(44100, 48000));

} // namespace
} // namespace quorvane
