// Tracks as streaming writers send them through a pipe, back to back, each with placeholder
// sizes: the streams are made by the real writers (ffmpeg's "-f wav -" and sox's "-t wav -")
// from generated audio, so that the headers are exactly theirs. Each track is processed on
// its own, its header copied byte for byte and never processed as audio.

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;

struct WriterCase {
    const char* name;
    const char* tool;
    // Reads raw 16-bit stereo at %d Hz from %s and writes a WAV stream with placeholder sizes
    // to its standard output.
    const char* command;
};

// What the command writes to its standard output.
Bytes Capture(const std::string& command) {
    Bytes bytes;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return bytes;
    }
    unsigned char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::pclose(pipe);
    return bytes;
}

// The stream the writer makes of audio at rate.
Bytes Streamed(const WriterCase& writer, const TempDir& dir, const Bytes& audio, int rate) {
    const std::string raw = dir.Path("raw.pcm");
    WriteFile(raw, audio);
    char command[1024];
    std::snprintf(command, sizeof command, writer.command, rate, raw.c_str());
    return Capture(command);
}

// Bytes of the header: up to the "data" chunk's header, included.
std::size_t HeaderLength(const Bytes& stream) {
    for (std::size_t at = 12; at + 8 <= stream.size(); at += 2) {
        if (std::memcmp(stream.data() + at, "data", 4) == 0) {
            return at + 8;
        }
    }
    return 0;
}

std::uint32_t ReadLe32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

class StreamedTracks : public ::testing::TestWithParam<WriterCase> {
protected:
    void SetUp() override {
        const std::string probe = std::string("command -v ") + GetParam().tool + " >/dev/null";
        if (std::system(probe.c_str()) != 0) {
            GTEST_SKIP() << GetParam().tool << " is not installed";
        }
    }
};

TEST_P(StreamedTracks, EachTrackIsProcessedAndItsHeaderCopied) {
    TempDir dir;
    // Frame counts that are no multiple of the reader's buffer or the chain's blocks.
    const Bytes first = NoiseBytes(2 * 7001, 91, 5000);
    const Bytes second = NoiseBytes(2 * 5003, 92, 5000);
    const Bytes a = Streamed(GetParam(), dir, first, 44100);
    const Bytes b = Streamed(GetParam(), dir, second, 44100);
    const std::size_t headerA = HeaderLength(a);
    const std::size_t headerB = HeaderLength(b);
    ASSERT_EQ(a.size(), headerA + first.size()) << "the writer's stream is not header + audio";
    ASSERT_EQ(b.size(), headerB + second.size());
    ASSERT_GE(ReadLe32(a, headerA - 4), 0x7FFFF000u) << "not a placeholder size";
    Bytes input = a;
    input.insert(input.end(), b.begin(), b.end());

    const ProgramResult result = RunProgram({kProgram, "-", "-", TransparentSettings(dir)}, input);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    ASSERT_EQ(result.output.size(), input.size());
    EXPECT_EQ(Slice(result.output, 0, headerA), Slice(a, 0, headerA));
    ExpectSameAudio(first, Slice(result.output, headerA, a.size()));
    EXPECT_EQ(Slice(result.output, a.size(), a.size() + headerB), Slice(b, 0, headerB));
    ExpectSameAudio(second, Slice(result.output, a.size() + headerB, input.size()));
}

TEST_P(StreamedTracks, SecondTrackAtAnotherRateIsRefused) {
    TempDir dir;
    const Bytes audio = NoiseBytes(2 * 6000, 93, 5000);
    Bytes input = Streamed(GetParam(), dir, audio, 44100);
    const Bytes second = Streamed(GetParam(), dir, audio, 48000);
    input.insert(input.end(), second.begin(), second.end());
    const ProgramResult result = RunProgram({kProgram, "-", "-"}, input);
    EXPECT_EQ(result.exitCode, 1) << result.console;
    EXPECT_NE(result.console.find("track 2 is PCM, 2 channels, 16 bits, 48000 Hz"),
              std::string::npos)
        << result.console;
}

const WriterCase kWriters[] = {
    {"Ffmpeg", "ffmpeg", "ffmpeg -nostdin -v error -f s16le -ar %d -ac 2 -i %s -f wav -"},
    // From a pipe, as a playout chain feeds it: sox then cannot know the length either.
    {"Sox", "sox", "cat %2$s | sox -V1 -t raw -r %1$d -e signed -b 16 -c 2 - -t wav - 2>/dev/null"},
};

INSTANTIATE_TEST_SUITE_P(Writers, StreamedTracks, ::testing::ValuesIn(kWriters), test::CaseName());

} // namespace
} // namespace quorvane::test
