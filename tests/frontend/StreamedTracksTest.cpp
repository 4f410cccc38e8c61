// Tracks as streaming writers send them through a pipe, back to back, each with placeholder
// sizes: the streams are made by the real writers (ffmpeg's "-f wav -" and sox's "-t wav -")
// from generated audio, so that the headers are exactly theirs. Each track is processed on
// its own, its header copied byte for byte and never processed as audio.

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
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

struct LookAlikeCase {
    const char* name;
    std::size_t offset; // bytes into the audio; a frame is 4 bytes
    bool consistent;    // the "fmt " fields agree with one another
};

class LookAlikeHeader : public ::testing::TestWithParam<LookAlikeCase> {};

// Audio that holds "RIFF....WAVEfmt " stays audio unless it is a real header at a frame
// boundary: a placeholder stream on a pipe is watched, and these bytes go through the chain
// like the rest.
TEST_P(LookAlikeHeader, InsideTheAudioStaysAudio) {
    TempDir dir;
    Bytes audio = NoiseBytes(2 * 9000, 94, 5000);
    Bytes lookAlike;
    AppendText(lookAlike, "RIFF");
    Append32(lookAlike, 0xFFFFFFFFu);
    AppendText(lookAlike, "WAVE");
    AppendChunk(lookAlike, "fmt ", FormatChunkData(1, 2, 44100, 16));
    if (!GetParam().consistent) {
        lookAlike[32] = 3; // block align 3 for 2 channels of 16 bits
    }
    std::copy(lookAlike.begin(), lookAlike.end(),
              audio.begin() + static_cast<long>(GetParam().offset));
    const Bytes input = WaveFile(FormatChunkData(1, 2, 44100, 16), audio, 0xFFFFFFFFu);
    const ProgramResult result = RunProgram({kProgram, "-", "-", TransparentSettings(dir)}, input);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    ASSERT_EQ(result.output.size(), input.size());
    const std::size_t header = input.size() - audio.size();
    ExpectSameAudio(audio, Slice(result.output, header, input.size()));
}

const LookAlikeCase kLookAlikes[] = {
    {"InconsistentFormatAtAFrame", 4 * 1000, false},
    {"BetweenTheChannelsOfAFrame", 4 * 1000 + 2, true},
    // Read in the chain's batches of 1024 values: the probe reaches into the next batch.
    {"InconsistentAcrossABatchEnd", 2 * 1024 - 4, false},
};

INSTANTIATE_TEST_SUITE_P(Audio, LookAlikeHeader, ::testing::ValuesIn(kLookAlikes),
                         test::CaseName());

} // namespace
} // namespace quorvane::test
