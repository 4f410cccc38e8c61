// The span forms of the per-float streaming operations and the clipper pair's run against
// their loops of single operations: the same output bit for bit, whatever the span lengths
// and wherever the block boundaries, the restarts and the bypass of an inactive object fall.

#include "dsp/ClipperPairRun.h"
#include "dsp/FftBandPassFilter.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

// Each value selects one single-operation sequence and the span call that must match it. The first
// two share a code path and differ only in the difference flag.
enum class Operation { pushPull, pushPullDifference, pushPullDry, push, pushSample };

struct SpanCase {
    const char* name;
    Operation operation;
    int log2Size;
    int shift;
};

// Called twice per case, so both filters start in the same state and any later mismatch comes from
// how they are fed.
std::unique_ptr<FftBandPassFilter> MakeFilter(const SpanCase& c) {
    auto filter = std::make_unique<FftBandPassFilter>();
    filter->SetFftSize(c.log2Size);
    filter->overlapShift = c.shift;
    filter->ConfigureBlocks(c.shift, false);
    filter->upperHz = 3000.0f;
    filter->active = false; // the first block runs through the bypass
    return filter;
}

class ProcessingObjectSpans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(ProcessingObjectSpans, MatchTheSingleOperations) {
    const SpanCase& c = GetParam();
    auto single = MakeFilter(c);
    auto spans = MakeFilter(c);
    const int hop = single->hopFloats;
    // Span lengths around the block: 1, hop - 1, hop, hop + 1 and odd sizes in between.
    const std::vector<int> lengths = {1, 63, 64, hop - 1, hop, hop + 1, 7, 3 * hop + 5, 2, 1000};
    unsigned state = 17u;
    std::size_t position = 0;
    for (int round = 0; round < 3; ++round) {
        for (const int length : lengths) {
            std::vector<float> input(static_cast<std::size_t>(length));
            for (float& v : input) {
                state = state * 1664525u + 1013904223u;
                v = static_cast<float>(static_cast<int>(state >> 16) - 32768);
            }
            if (length == 7) {
                // A restart from silence in the middle of a block.
                single->buffersValid = false;
                spans->buffersValid = false;
            }
            std::vector<float> expected = input;
            std::vector<float> expectedDry(input.size());
            for (std::size_t i = 0; i < input.size(); ++i) {
                switch (c.operation) {
                case Operation::pushPull:
                case Operation::pushPullDifference:
                    single->PushSampleGated(expected[i], true);
                    single->PullSample(expected[i], c.operation == Operation::pushPullDifference);
                    break;
                case Operation::pushPullDry:
                    single->PushSampleGated(input[i], true);
                    single->PullSampleAndDry(expected[i], expectedDry[i]);
                    break;
                case Operation::push:
                    single->PushSampleGated(input[i], true);
                    break;
                case Operation::pushSample:
                    single->PushSample(expected[i]);
                    break;
                }
            }
            std::vector<float> actual = input;
            std::vector<float> actualDry(input.size());
            switch (c.operation) {
            case Operation::pushPull:
            case Operation::pushPullDifference:
                spans->PushPullSpan(actual.data(), length,
                                    c.operation == Operation::pushPullDifference);
                break;
            case Operation::pushPullDry:
                spans->PushPullDrySpan(input.data(), actual.data(), actualDry.data(), length);
                break;
            case Operation::push:
                spans->PushSpan(input.data(), length);
                break;
            case Operation::pushSample:
                spans->PushSampleSpan(actual.data(), length);
                break;
            }
            for (std::size_t i = 0; i < input.size(); ++i) {
                ASSERT_EQ(actual[i], expected[i]) << "value " << position + i;
                ASSERT_EQ(actualDry[i], expectedDry[i]) << "dry value " << position + i;
            }
            position += input.size();
            ASSERT_EQ(spans->BlockFill(), single->BlockFill());
        }
    }
    // Both objects then stand at the same place of the same ring and dry line: the single
    // operations read the same floats from both, the whole ring round.
    for (int i = 0; i < single->RingLength() + 2; ++i) {
        float a = static_cast<float>(i);
        float b = a;
        single->PullSample(a, true);
        spans->PullSample(b, true);
        ASSERT_EQ(b, a) << "read " << i << " after the spans";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ProcessingObjectSpans,
    ::testing::Values(SpanCase{"PushPull", Operation::pushPull, 8, 0},
                      SpanCase{"PushPullShift2", Operation::pushPull, 10, 2},
                      SpanCase{"PushPullDifference", Operation::pushPullDifference, 9, 1},
                      SpanCase{"PushPullDry", Operation::pushPullDry, 8, 0},
                      SpanCase{"PushPullDryShift1", Operation::pushPullDry, 11, 1},
                      SpanCase{"Push", Operation::push, 8, 1},
                      // Ungated: the object stays inactive, as the pushes never set it.
                      SpanCase{"PushSample", Operation::pushSample, 8, 0},
                      SpanCase{"PushSampleShift2", Operation::pushSample, 10, 2}),
    test::CaseName());

// ---- runs in pieces of one size ----

// The piece sizes that find buffering faults: around the block and an odd large one.
enum class Piece { one, hopMinusOne, hop, hopPlusOne, oddLarge };

int PieceFloats(Piece piece, int hop) {
    switch (piece) {
    case Piece::one:
        return 1;
    case Piece::hopMinusOne:
        return hop - 1;
    case Piece::hop:
        return hop;
    case Piece::hopPlusOne:
        return hop + 1;
    case Piece::oddLarge:
        break;
    }
    return 3 * hop + 37;
}

enum class Run { pushSample, pair, drivenPair };

struct PieceCase {
    const char* name;
    Run run;
    Piece piece;
};

// Interleaved noise with a 300 Hz tone on top, full scale 32767.
std::vector<float> Programme(std::size_t floats, unsigned seed) {
    std::vector<float> x(floats);
    unsigned state = seed;
    for (std::size_t i = 0; i < floats; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i / 2) / 44100.0;
        x[i] = static_cast<float>(12000.0 * std::sin(2.0 * M_PI * 300.0 * t) +
                                  static_cast<double>(static_cast<int>(state >> 16) - 32768) / 4.0);
    }
    return x;
}

// A linked pair of 256-frame clippers with bounded excess, so the drive of each block
// changes what it passes; the first block of each object runs through its bypass.
struct PairUnderTest {
    std::unique_ptr<SpectralClipper> left = std::make_unique<SpectralClipper>(8);
    std::unique_ptr<SpectralClipper> right = std::make_unique<SpectralClipper>(8);
    ClipperPair pair{left.get(), right.get()};

    PairUnderTest() {
        pair.Configure(8, 44100.0f);
        pair.Link();
        pair.ForBoth([](SpectralClipper& c) {
            c.boostLimit = 0.5f;
            c.boundaryFactor = 1.2f;
            c.buffersValid = true;
            c.active = false;
        });
    }
};

class PieceRuns : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PieceRuns, MatchTheValueByValuePath) {
    const PieceCase& c = GetParam();
    const std::size_t floats = 12 * 256 + 2;
    // Clipped against its reference: the products above the reference are what the pair
    // removes, the level raise up to the drive what it keeps.
    const std::vector<float> reference = Programme(floats, 5u);
    std::vector<float> processed(floats);
    std::vector<float> drives(floats);
    for (std::size_t i = 0; i < floats; ++i) {
        processed[i] = std::clamp(1.4f * reference[i], -14000.0f, 14000.0f);
        drives[i] = 1.0f + static_cast<float>(i % 777) / 1000.0f;
    }

    std::vector<float> expected(floats);
    std::vector<float> actual = c.run == Run::pushSample ? reference : processed;
    if (c.run == Run::pushSample) {
        auto single = MakeFilter(SpanCase{"", Operation::pushSample, 8, 0});
        auto runs = MakeFilter(SpanCase{"", Operation::pushSample, 8, 0});
        const int piece = PieceFloats(c.piece, single->hopFloats);
        for (std::size_t i = 0; i < floats; ++i) {
            expected[i] = reference[i];
            single->PushSample(expected[i]);
        }
        for (std::size_t i = 0; i < floats; i += static_cast<std::size_t>(piece)) {
            const int count = static_cast<int>(std::min<std::size_t>(piece, floats - i));
            runs->PushSampleSpan(actual.data() + i, count);
        }
    } else {
        const bool driven = c.run == Run::drivenPair;
        PairUnderTest single;
        PairUnderTest runs;
        const int piece = PieceFloats(c.piece, single.left->hopFloats);
        for (std::size_t i = 0; i < floats; ++i) {
            if (driven) {
                single.pair.ForBoth([&](SpectralClipper& o) { o.boundaryFactor = drives[i]; });
            }
            expected[i] = single.pair.Process(processed[i], reference[i], static_cast<int>(i & 1));
        }
        for (std::size_t i = 0; i < floats; i += static_cast<std::size_t>(piece)) {
            const int count = static_cast<int>(std::min<std::size_t>(piece, floats - i));
            // A piece may start on either channel.
            PairThrough(runs.pair, actual.data() + i, reference.data() + i,
                        driven ? drives.data() + i : nullptr, count, static_cast<int>(i & 1));
        }
    }
    double heard = 0.0;
    for (std::size_t i = 0; i < floats; ++i) {
        ASSERT_EQ(actual[i], expected[i]) << "value " << i;
        heard = std::max(heard, static_cast<double>(std::fabs(expected[i])));
    }
    EXPECT_GT(heard, 1000.0) << "the run carried the programme, not silence";
}

const PieceCase kPieceCases[] = {
    {"PushSampleOne", Run::pushSample, Piece::one},
    {"PushSampleHopMinusOne", Run::pushSample, Piece::hopMinusOne},
    {"PushSampleHop", Run::pushSample, Piece::hop},
    {"PushSampleHopPlusOne", Run::pushSample, Piece::hopPlusOne},
    {"PushSampleOddLarge", Run::pushSample, Piece::oddLarge},
    {"PairOne", Run::pair, Piece::one},
    {"PairHopMinusOne", Run::pair, Piece::hopMinusOne},
    {"PairHop", Run::pair, Piece::hop},
    {"PairHopPlusOne", Run::pair, Piece::hopPlusOne},
    {"PairOddLarge", Run::pair, Piece::oddLarge},
    {"DrivenPairOne", Run::drivenPair, Piece::one},
    {"DrivenPairHopMinusOne", Run::drivenPair, Piece::hopMinusOne},
    {"DrivenPairHop", Run::drivenPair, Piece::hop},
    {"DrivenPairHopPlusOne", Run::drivenPair, Piece::hopPlusOne},
    {"DrivenPairOddLarge", Run::drivenPair, Piece::oddLarge},
};

INSTANTIATE_TEST_SUITE_P(Pieces, PieceRuns, ::testing::ValuesIn(kPieceCases), test::CaseName());

} // namespace
} // namespace quorvane
