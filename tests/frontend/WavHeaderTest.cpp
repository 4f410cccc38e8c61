// The header scan on bytes held by the test: what it takes from a RIFF/WAVE, RF64 or raw
// stream, what it copies, what it says on the console and what it refuses, without a program
// run around it (the end-to-end checks of the same rules are in CommandLineTest and
// RobustRunTest).

#include "frontend/WavHeader.h"
#include "frontend/PcmStream.h"

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

using Bytes = std::vector<unsigned char>;

// What a scan returned, what it printed, and the first value the reader hands out after it.
struct Scan {
    InputHeader header;
    std::string console;
    std::optional<std::int16_t> nextValue;
};

// Scans `bytes` as the start of an input. The stream is a pipe filled before the scan (every
// stream here is far below a pipe's capacity) and closed, so the input ends where they do; the
// console is a stream in memory.
Scan ScanBytes(const Bytes& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    auto reader = std::make_unique<PcmReader>(fds[0]);
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* console = ::open_memstream(&text, &length);
    Scan scan;
    scan.header = ScanInputHeader(*reader, console, "in.wav");
    std::fclose(console);
    scan.console.assign(text, length);
    std::free(text);
    std::int16_t value = 0;
    if (reader->Read(value)) {
        scan.nextValue = value;
    }
    ::close(fds[0]);
    return scan;
}

// Two stereo frames of audio: 1000, -1000, 2000, -2000.
Bytes FourValues() {
    Bytes audio;
    for (const int v : {1000, -1000, 2000, -2000}) {
        Append16(audio, static_cast<std::int16_t>(v));
    }
    return audio;
}

TEST(WavHeaderScan, PlainWaveStopsRightAfterTheDataChunkHeader) {
    const Bytes file = WaveFile(FormatChunkData(1, 2, 48000, 16), FourValues(), 8);
    const Scan scan = ScanBytes(file);
    ASSERT_TRUE(scan.header.error.empty()) << scan.header.error;
    EXPECT_TRUE(scan.header.isWave);
    EXPECT_EQ(scan.header.sampleRate, 48000.0f);
    EXPECT_TRUE(scan.header.format.stated);
    EXPECT_EQ(scan.header.format.rate, 48000u);
    EXPECT_EQ(scan.header.audioBytes, std::optional<std::uint64_t>(8));
    // The 44-byte header is copied unchanged, and the audio is what the reader goes on with.
    EXPECT_EQ(scan.header.copiedBytes, Bytes(file.begin(), file.begin() + 44));
    EXPECT_EQ(scan.nextValue, std::optional<std::int16_t>(1000));
    EXPECT_EQ(scan.console, "Encountered RIFF/WAVE header \"fmt \", copying 16 bytes\n"
                            "Encountered RIFF/WAVE header \"data\", processing 8 bytes\n");
}

// An odd-sized chunk before the audio is copied with its pad byte, and the scan resumes on the
// next chunk after the pad.
TEST(WavHeaderScan, OddChunkIsCopiedWithItsPadByte) {
    Bytes list;
    AppendChunk(list, "LIST", {'I', 'N', 'F'});
    ASSERT_EQ(list.size(), 12u); // 8 of chunk header, 3 of data, 1 pad
    const Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), FourValues(), 8, list);
    const Scan scan = ScanBytes(file);
    ASSERT_TRUE(scan.header.error.empty()) << scan.header.error;
    EXPECT_EQ(scan.header.copiedBytes, Bytes(file.begin(), file.begin() + 44 + 12));
    EXPECT_EQ(scan.header.audioBytes, std::optional<std::uint64_t>(8));
    EXPECT_EQ(scan.nextValue, std::optional<std::int16_t>(1000));
    EXPECT_NE(scan.console.find("\"LIST\", copying 3 bytes\n"), std::string::npos) << scan.console;
}

// RF64: the "data" chunk states 0xFFFFFFFF and the real size stands in "ds64".
TEST(WavHeaderScan, Rf64TakesTheAudioSizeFromDs64) {
    const std::uint64_t audioBytes = 0x123456789ull;
    Bytes ds64;
    Append32(ds64, 0); // RIFF size, low and high
    Append32(ds64, 0);
    Append32(ds64, static_cast<std::uint32_t>(audioBytes));
    Append32(ds64, static_cast<std::uint32_t>(audioBytes >> 32));
    Append32(ds64, 0); // sample count
    Append32(ds64, 0);
    Append32(ds64, 0); // table length
    Bytes file;
    AppendText(file, "RF64");
    Append32(file, 0xFFFFFFFFu);
    AppendText(file, "WAVE");
    AppendChunk(file, "ds64", ds64);
    AppendChunk(file, "fmt ", FormatChunkData(1, 2, 44100, 16));
    AppendText(file, "data");
    Append32(file, 0xFFFFFFFFu);
    const Bytes audio = FourValues();
    file.insert(file.end(), audio.begin(), audio.end());

    const Scan scan = ScanBytes(file);
    ASSERT_TRUE(scan.header.error.empty()) << scan.header.error;
    EXPECT_TRUE(scan.header.isWave);
    EXPECT_EQ(scan.header.audioBytes, std::optional<std::uint64_t>(audioBytes));
    EXPECT_EQ(scan.header.copiedBytes.size(), file.size() - audio.size());
    EXPECT_EQ(scan.nextValue, std::optional<std::int16_t>(1000));
}

// A plain RIFF file's 0xFFFFFFFF is a size like any other (a placeholder a live writer leaves).
TEST(WavHeaderScan, RiffKeepsAnAllOnesSizeAsStated) {
    const Scan scan = ScanBytes(WaveFile(FormatChunkData(1, 2, 44100, 16), FourValues(), ~0u));
    ASSERT_TRUE(scan.header.error.empty()) << scan.header.error;
    EXPECT_EQ(scan.header.audioBytes, std::optional<std::uint64_t>(0xFFFFFFFFu));
}

// Without a RIFF/WAVE header the stream is raw audio: nothing is copied, and the probed values
// are handed out again from the first one.
TEST(WavHeaderScan, RawStreamIsAudioFromItsFirstByte) {
    Bytes raw;
    for (int i = 0; i < 16; ++i) {
        Append16(raw, static_cast<std::int16_t>(100 * i - 700));
    }
    const Scan scan = ScanBytes(raw);
    EXPECT_TRUE(scan.header.error.empty()) << scan.header.error;
    EXPECT_FALSE(scan.header.isWave);
    EXPECT_TRUE(scan.header.copiedBytes.empty());
    EXPECT_FALSE(scan.header.audioBytes.has_value());
    EXPECT_EQ(scan.console, "No RIFF/WAVE header found, assuming raw PCM data.\n");
}

struct RefusedCase {
    const char* name;
    Bytes bytes;
    const char* message; // the error, after the input's name
};

Bytes Cut(Bytes bytes, std::size_t keep) {
    bytes.resize(keep);
    return bytes;
}

Bytes BigEndian() {
    Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), FourValues(), 8);
    file[3] = 'X';
    return file;
}

// A chunk that states more than the bytes held before "data" may take.
Bytes OversizedChunk() {
    Bytes before;
    AppendText(before, "JUNK");
    Append32(before, static_cast<std::uint32_t>(kMaxHeldChunkBytes));
    return WaveFile(FormatChunkData(1, 2, 44100, 16), {}, 0, before);
}

class RefusedHeader : public testing::TestWithParam<RefusedCase> {};

// A header that cannot be processed is refused with one line that names the input and says
// what is wrong, before a byte of audio is taken.
TEST_P(RefusedHeader, SaysWhatIsWrong) {
    const Scan scan = ScanBytes(GetParam().bytes);
    EXPECT_EQ(scan.header.error, std::string("in.wav") + GetParam().message);
    EXPECT_FALSE(scan.header.audioBytes.has_value());
}

const Bytes kPlain = WaveFile(FormatChunkData(1, 2, 44100, 16), FourValues(), 8);

INSTANTIATE_TEST_SUITE_P(
    Headers, RefusedHeader,
    testing::Values(
        RefusedCase{"BigEndianRifx", BigEndian(),
                    " is a big-endian RIFX file; Quorvane needs little-endian 16-bit stereo PCM "
                    "(RIFF/WAVE, RF64 or BW64)"},
        RefusedCase{"EndsInsideTheFileHeader", Cut(kPlain, 10),
                    " ends inside its RIFF/WAVE header"},
        RefusedCase{"EndsBeforeTheDataChunk", Cut(kPlain, 36),
                    " ends inside its RIFF/WAVE header, before the \"data\" chunk"},
        RefusedCase{"EndsInsideTheFormatChunk", Cut(kPlain, 30),
                    " ends inside its \"fmt \" chunk, before the \"data\" chunk"},
        RefusedCase{"Mono", WaveFile(FormatChunkData(1, 1, 44100, 16), FourValues(), 8),
                    " is not a 16-bit stereo PCM file (found integer PCM, 1 channel, 16 bits, "
                    "44100 Hz); Quorvane needs 2-channel 16-bit integer PCM"},
        RefusedCase{"ExtensibleFloat", WaveFile(ExtensibleFormat(2, 32, 3), FourValues(), 8),
                    " is not a 16-bit stereo PCM file (found extensible, not integer PCM, 2 "
                    "channels, 32 bits, 44100 Hz); Quorvane needs 2-channel 16-bit integer PCM"},
        RefusedCase{"ShortFormatChunk", WaveFile(Bytes(12, 0), FourValues(), 8),
                    " is not a 16-bit stereo PCM file (found a format chunk of only 12 bytes); "
                    "Quorvane needs 2-channel 16-bit integer PCM"},
        RefusedCase{"ChunkBeyondWhatIsHeld", OversizedChunk(),
                    " has a \"JUNK\" chunk of 67108864 bytes before its audio data; at most "
                    "67108864 bytes of chunks are taken before the \"data\" chunk"}),
    CaseName());

// A further track in the same stream: its own chunks after the 12-byte file header that the
// run loop has already read.
TEST(WavHeaderScan, FurtherTrackIsScannedFromItsChunks) {
    const Bytes track = WaveFile(FormatChunkData(1, 2, 32000, 16), FourValues(), 8);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], track.data() + 12, track.size() - 12),
              static_cast<ssize_t>(track.size() - 12));
    ::close(fds[1]);
    auto reader = std::make_unique<PcmReader>(fds[0]);
    std::FILE* console = std::tmpfile();
    const InputHeader header = ScanTrackHeader(*reader, console, "in.wav", track.data());
    std::fclose(console);
    ::close(fds[0]);
    ASSERT_TRUE(header.error.empty()) << header.error;
    EXPECT_EQ(header.copiedBytes, Bytes(track.begin(), track.begin() + 44));
    EXPECT_EQ(header.format.rate, 32000u);
    EXPECT_EQ(header.audioBytes, std::optional<std::uint64_t>(8));
}

struct FollowingCase {
    const char* name;
    const char* next8;
    Following kind;
};

class WhatFollows : public testing::TestWithParam<FollowingCase> {};

// After a track's stated audio: a known chunk is a trailer to copy, a file header a further
// track, and anything else more audio.
TEST_P(WhatFollows, TheAudioIsTold) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(GetParam().next8);
    EXPECT_EQ(ClassifyFollowing(bytes), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes8, WhatFollows,
    testing::Values(FollowingCase{"ListChunk", "LIST\4\0\0\0", Following::chunk},
                    FollowingCase{"Broadcast", "bext\0\1\0\0", Following::chunk},
                    FollowingCase{"Riff", "RIFF\0\0\0\0", Following::fileHead},
                    FollowingCase{"Bw64", "BW64\0\0\0\0", Following::fileHead},
                    FollowingCase{"UnknownId", "abcd\4\0\0\0", Following::audio},
                    FollowingCase{"CaseMatters", "List\4\0\0\0", Following::audio},
                    FollowingCase{"Silence", "\0\0\0\0\0\0\0\0", Following::audio}),
    CaseName());

TEST(WavHeaderScan, TrackHeaderNeedsWaveAfterTheFileId) {
    EXPECT_TRUE(IsTrackHeader(reinterpret_cast<const unsigned char*>("RF64\0\0\0\0WAVE")));
    EXPECT_FALSE(IsTrackHeader(reinterpret_cast<const unsigned char*>("RIFF\0\0\0\0AVI ")));
    EXPECT_FALSE(IsTrackHeader(reinterpret_cast<const unsigned char*>("LIST\0\0\0\0WAVE")));
    EXPECT_EQ(ChunkSize(reinterpret_cast<const unsigned char*>("data\x78\x56\x34\x12")),
              0x12345678u);
}

// One run takes one format: a later track at another rate is named with both formats.
TEST(WavHeaderScan, FormatMismatchNamesTheTrackAndBothFormats) {
    StatedFormat first;
    StatedFormat later;
    EXPECT_EQ(FormatMismatch(first, later, 2, "in.wav"), "");
    later.rate = 48000;
    EXPECT_EQ(FormatMismatch(first, later, 2, "in.wav"),
              "in.wav: track 2 is PCM, 2 channels, 16 bits, 48000 Hz, the first track PCM, 2 "
              "channels, 16 bits, 44100 Hz; one run takes one format");
}

} // namespace
} // namespace quorvane::test
