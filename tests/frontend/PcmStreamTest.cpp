// The buffered readers and writers on real pipes, and the conversion back to 16 bits.

#include "frontend/PcmStream.h"
#include "frontend/Dither.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

// A pipe whose writing end is fed from a thread in small, uneven pieces.
class FedPipe {
public:
    // The bytes are written from a thread because a pipe holds a limited amount, and a longer
    // input would block the constructor before any reader runs. The write end is closed after the
    // last piece, which is what gives the reader its end of input.
    explicit FedPipe(std::vector<unsigned char> bytes) : data(std::move(bytes)) {
        if (::pipe(ends) != 0) {
            throw std::runtime_error("pipe");
        }
        feeder = std::thread([this] {
            std::size_t done = 0;
            std::size_t piece = 1;
            while (done < data.size()) {
                const std::size_t n = std::min(piece, data.size() - done);
                if (::write(ends[1], data.data() + done, n) <= 0) {
                    break;
                }
                done += n;
                // The sizes run 1, 4, 13, 40, 121 and so on, and stay between 1 and 5003. The
                // first piece is a single byte, so the first 16-bit value already arrives split
                // across two writes.
                piece = piece * 3 % 5003 + 1;
            }
            ::close(ends[1]);
        });
    }
    // The thread is joined while the read end is still open, so its writes never meet a pipe
    // without a reader. The join returns only if the test has read enough for the rest to fit into
    // the pipe.
    ~FedPipe() {
        feeder.join();
        ::close(ends[0]);
    }
    int ReadEnd() const { return ends[0]; }

private:
    std::vector<unsigned char> data;
    int ends[2] = {-1, -1};
    std::thread feeder;
};

// Value i is i * 37 modulo 65536, low byte first: value 1772 is 65564 - 65536 = 28. As 37 is odd,
// no value repeats within 65536 of them, so a lost, doubled or swapped value shows.
std::vector<unsigned char> Ramp(std::size_t values) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < values; ++i) {
        const auto v = static_cast<std::uint16_t>(i * 37);
        bytes.push_back(static_cast<unsigned char>(v & 0xFF));
        bytes.push_back(static_cast<unsigned char>(v >> 8));
    }
    return bytes;
}

TEST(PcmReader, ShortPipeReadsDoNotEndTheInputAndTheBufferRefillsAtItsEnd) {
    FedPipe pipe(Ramp(32768));
    PcmReader reader(pipe.ReadEnd());
    std::int16_t value;
    for (std::size_t i = 0; i < 32768; ++i) {
        ASSERT_TRUE(reader.Read(value)) << i;
        // Both sides are compared as unsigned 16 bits because the ramp passes 32767: value 886 is
        // 32782, which the reader hands out as -32754.
        ASSERT_EQ(static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(i * 37)) << i;
    }
    EXPECT_FALSE(reader.Read(value)); // the refill after the 32768th value finds nothing
    // Reaching the end of the input must not count as a read error.
    EXPECT_FALSE(reader.Failed());
}

// The header probe reads six values; raw audio is then handed out again from the start.
TEST(PcmReader, ReplayHandsOutTheProbedValuesAgainEvenPastTheEnd) {
    // The lengths cover an empty input, one that ends inside the probe on half a value, one that
    // ends exactly with it, and one that goes on after it.
    struct Case {
        std::size_t bytes;
        int wholeValues;
    };
    for (const Case c : {Case{0, 0}, Case{5, 2}, Case{12, 6}, Case{40, 20}}) {
        std::vector<unsigned char> input = Ramp(c.bytes / 2);
        if (c.bytes % 2) {
            input.push_back(0xEE);
        }
        FedPipe pipe(input);
        PcmReader reader(pipe.ReadEnd());
        std::int16_t value;
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(reader.Read(value), i < c.wholeValues) << c.bytes << " bytes, probe " << i;
        }
        for (int i = 0; i < c.wholeValues; ++i) {
            // The flag is set on the first read alone and goes back to the start. With 5 bytes,
            // two probes succeed and four fail, yet values 0 and 1 must come again. With 40 bytes,
            // the 14 values after the probed six must follow without a gap.
            ASSERT_TRUE(reader.Read(value, i == 0)) << c.bytes << " bytes, value " << i;
            EXPECT_EQ(static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(i * 37));
        }
        // With no whole value the loop above never ran, so this read is the one that asks for the
        // replay, and it must find nothing.
        EXPECT_FALSE(reader.Read(value, c.wholeValues == 0)) << c.bytes << " bytes";
    }
}

// Runs of what is buffered, mixed with single reads that refill: the stream in order, a value
// split across two fills included, and a run never waits for or takes more than is buffered.
TEST(PcmReader, BufferedRunsAndSingleReadsHandOutTheStreamInOrder) {
    const std::size_t total = 70001;
    FedPipe pipe(Ramp(total));
    PcmReader reader(pipe.ReadEnd());
    std::vector<std::int16_t> got;
    std::vector<std::int16_t> run(5000);
    // The 0 forces a single read in every round of five even while values are buffered. The
    // largest request equals the size of the run buffer, which must grow with it.
    const int asked[] = {0, 1, 7, 5000, 2};
    for (std::size_t n = 0;; ++n) {
        const int buffered = reader.BufferedValues();
        const int want = asked[n % std::size(asked)];
        const int taken = reader.TakeBuffered(run.data(), want);
        ASSERT_EQ(taken, std::min(want, buffered)) << "run " << n;
        got.insert(got.end(), run.begin(), run.begin() + taken);
        // Nothing was taken because nothing was asked for or nothing was buffered. The single read
        // then refills if needed, and its failure is the one way out of the loop.
        if (taken == 0) {
            std::int16_t value;
            if (!reader.Read(value)) {
                break;
            }
            got.push_back(value);
        }
    }
    ASSERT_EQ(got.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
        ASSERT_EQ(static_cast<std::uint16_t>(got[i]), static_cast<std::uint16_t>(i * 37)) << i;
    }
    std::int16_t none;
    EXPECT_EQ(reader.TakeBuffered(&none, 1), 0) << "nothing after the end";
}

TEST(PcmReader, RemainderAfterTheAudioIsCopiedWholeFromAnyPosition) {
    for (const std::size_t audioValues :
         {std::size_t{10}, std::size_t{32768}, std::size_t{40000}}) {
        const std::vector<unsigned char> input = Ramp(70001);
        FedPipe pipe(input);
        PcmReader reader(pipe.ReadEnd());
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        std::vector<unsigned char> copied;
        // The remainder can be 139982 bytes, more than a pipe usually holds, so it has to be
        // drained while the writer is still at work.
        std::thread drain([&] {
            unsigned char buffer[4096];
            ssize_t got;
            while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
                copied.insert(copied.end(), buffer, buffer + got);
            }
        });
        {
            // This scope ends the writer's life before its descriptor is closed below.
            PcmWriter writer(ends[1]);
            std::int16_t value;
            for (std::size_t i = 0; i < audioValues; ++i) {
                ASSERT_TRUE(reader.Read(value));
            }
            EXPECT_TRUE(reader.CopyRemainder(writer));
            EXPECT_TRUE(writer.Flush());
        }
        ::close(ends[1]);
        // The join comes after the write end is closed, since the drain loop stops at the end of
        // input, and before the comparison, since the thread fills the copied bytes.
        drain.join();
        ::close(ends[0]);
        EXPECT_EQ(copied, std::vector<unsigned char>(
                              input.begin() + static_cast<long>(2 * audioValues), input.end()))
            << audioValues;
    }
}

// The file offset tells how many bytes have really reached the descriptor. 32768 values are 65536
// bytes, and they must be out before any flush. A flush with nothing pending adds nothing, and one
// more value adds 2 bytes.
TEST(PcmWriter, FullBufferGoesOutAtTheWrapAndTheFlushAddsOnlyTheRest) {
    char name[] = "/tmp/quorvane-writer-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    PcmWriter writer(fd);
    for (int i = 0; i < 32768; ++i) {
        writer.Write(static_cast<std::int16_t>(i));
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 65536);
    EXPECT_TRUE(writer.Flush());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 65536);
    writer.Write(-2);
    EXPECT_TRUE(writer.Flush());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 65538);
    ::close(fd);
}

struct ConversionCase {
    const char* name;
    float value;
    std::uint32_t dither;
    std::int16_t expected;
};

class Pcm16Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Pcm16Conversion, ClipsAndRoundsTiesToEven) {
    EXPECT_EQ(ConvertToPcm16(GetParam().value, GetParam().dither), GetParam().expected);
}

// The expected values fit a shift of dither / 65536 - 0.5 before rounding: 3.0 with dither 0
// becomes 2.5 and goes to the even 2, while 4.0 becomes 3.5 and goes to 4. Dither 32768 shifts
// nothing.
INSTANTIATE_TEST_SUITE_P(Values, Pcm16Conversion,
                         ::testing::Values(ConversionCase{"HighOverload", 40000.0f, 31000, 32767},
                                           ConversionCase{"LowOverload", -40000.0f, 31000, -32768},
                                           ConversionCase{"IntegerMidDither", 1234.0f, 32768, 1234},
                                           ConversionCase{"TieRoundsDownToEven", 3.0f, 0, 2},
                                           ConversionCase{"TieStaysEven", 4.0f, 0, 4},
                                           ConversionCase{"FractionUp", 10.25f, 40000, 10},
                                           ConversionCase{"FractionCarries", 10.75f, 40000, 11},
                                           ConversionCase{"NotANumberIsSilence",
                                                          std::numeric_limits<float>::quiet_NaN(),
                                                          100, 0}),
                         test::CaseName());

TEST(DitherSource, IsUniformOverSixteenBitsAndRepeatsFromRunToRun) {
    DitherSource first, second;
    double sum = 0.0;
    std::uint32_t low = 65535, high = 0;
    constexpr int kDraws = 200000;
    for (int i = 0; i < kDraws; ++i) {
        const std::uint32_t r = first.Next();
        ASSERT_EQ(r, second.Next());
        sum += r;
        low = std::min(low, r);
        high = std::max(high, r);
    }
    // Mean of a uniform 0..65535 is 32767.5; its standard error over 200000 draws is about 42.
    EXPECT_NEAR(sum / kDraws, 32767.5, 250.0);
    // About 305 of the 200000 draws should fall among the lowest 100 values, and as many among the
    // highest 100, so an even source practically cannot miss either end.
    EXPECT_LT(low, 100u);
    EXPECT_GT(high, 65435u);
    EXPECT_LE(high, 65535u);
}

// Runs of any length, between single draws: the same values in the same order as draws one
// at a time, and the single draws after a run go on where it ended.
TEST(DitherSource, RunsGiveTheSingleDrawsInOrder) {
    DitherSource single, runs;
    std::vector<std::uint32_t> run(1024);
    for (const int length : {0, 1, 3, 4, 5, 7, 8, 1023, 1024, 2}) {
        runs.NextRun(run.data(), length);
        for (int i = 0; i < length; ++i) {
            ASSERT_EQ(run[static_cast<std::size_t>(i)], single.Next()) << length << ", " << i;
        }
        // This draw checks the state a run leaves behind, and it keeps both sources in step for
        // the next length.
        ASSERT_EQ(runs.Next(), single.Next()) << "after a run of " << length;
    }
}

} // namespace
} // namespace quorvane
