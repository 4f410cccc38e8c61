// The multiplex file keeps exactly each track's composite values, whatever pieces the
// transmitter hands them over in: values before a track (the composite's delay) and between
// tracks are dropped, each track is as long as its input, and values are truncated to 16 bits.

#include "frontend/MultiplexWavSink.h"
#include "frontend/ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace quorvane::test {
namespace {

struct PieceCase {
    const char* name;
    int piece; // values per deliverSpan call; 0: one value per deliver call
};

const PieceCase kPieceCases[] = {
    {"ValueByValue", 0}, {"Ones", 1},        {"Sevens", 7},
    {"Eights", 8},       {"OddLarge", 1001}, {"Whole", 1 << 20},
};

class MultiplexWavSinkPieces : public testing::TestWithParam<PieceCase> {};

constexpr std::int64_t kDelay = 5;   // values before the first track
constexpr std::int64_t kFirst = 300; // values of the first track
constexpr std::int64_t kGap = 11;    // values between the tracks
constexpr std::int64_t kSecond = 157;
constexpr std::int64_t kTotal = kDelay + kFirst + kGap + kSecond + 40; // and some after

// The composite at position n: a ramp with fractions of both signs, and a value that is not
// a number.
float Composite(std::int64_t n) {
    if (n == kDelay + 17) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return static_cast<float>(n % 97 - 48) * 301.75f;
}

TEST_P(MultiplexWavSinkPieces, KeepsEachTracksValues) {
    const PieceCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.Path("mpx.wav");
    MultiplexWavSink sink;
    ASSERT_TRUE(sink.Open(path));
    std::vector<float> composite(static_cast<std::size_t>(kTotal));
    for (std::int64_t n = 0; n < kTotal; ++n) {
        composite[static_cast<std::size_t>(n)] = Composite(n);
    }
    // A track ends before its last values arrive, as the composite's delay has it.
    const std::int64_t firstEnd = 100;
    const std::int64_t secondEnd = 400;
    std::int64_t at = 0;
    const auto deliverUpTo = [&](std::int64_t end) {
        while (at < end) {
            if (c.piece == 0) {
                sink.deliver(composite[static_cast<std::size_t>(at++)]);
                continue;
            }
            const auto n = static_cast<int>(std::min<std::int64_t>(c.piece, end - at));
            sink.deliverSpan(composite.data() + at, n);
            at += n;
        }
    };
    sink.deliver(1000.0f); // the pre-roll, before Begin
    sink.Begin(176400, kDelay, false);
    deliverUpTo(firstEnd);
    sink.EndTrack(kFirst, kGap);
    deliverUpTo(secondEnd);
    sink.EndTrack(kSecond, kTotal);
    EXPECT_EQ(sink.Missing(), kDelay + kFirst + kGap + kSecond - secondEnd);
    deliverUpTo(kTotal);
    ASSERT_TRUE(sink.Finish());

    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 44u + 2u * (kFirst + kSecond));
    const std::uint32_t dataSize =
        bytes[40] | bytes[41] << 8 | bytes[42] << 16 | static_cast<std::uint32_t>(bytes[43]) << 24;
    EXPECT_EQ(dataSize, 2u * (kFirst + kSecond));
    std::vector<std::int64_t> kept;
    for (std::int64_t n = kDelay; n < kDelay + kFirst; ++n) {
        kept.push_back(n);
    }
    for (std::int64_t n = kDelay + kFirst + kGap; n < kDelay + kFirst + kGap + kSecond; ++n) {
        kept.push_back(n);
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto value = static_cast<std::int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8);
        const float x = Composite(kept[i]);
        const auto expected = std::isnan(x) ? std::int16_t{0} : static_cast<std::int16_t>(x);
        ASSERT_EQ(value, expected) << c.name << ": value " << i << ", composite " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, MultiplexWavSinkPieces, testing::ValuesIn(kPieceCases),
                         CaseName());

} // namespace
} // namespace quorvane::test
