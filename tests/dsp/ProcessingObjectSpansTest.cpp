// The span forms of the per-float streaming operations against their loops of single
// operations: the same output bit for bit, whatever the span lengths and wherever the block
// boundaries, the restarts and the bypass of an inactive object fall.

#include "dsp/FftBandPassFilter.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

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
    // Declared outside the rounds, so the noise runs on across spans instead of repeating, yet is
    // identical in each run.
    unsigned state = 17u;
    std::size_t position = 0;
    // One round feeds 6 * hop + 1142 values, so unless hop divides 1142 the next round meets the
    // block boundaries at other offsets.
    for (int round = 0; round < 3; ++round) {
        for (const int length : lengths) {
            std::vector<float> input(static_cast<std::size_t>(length));
            for (float& v : input) {
                state = state * 1664525u + 1013904223u;
                // The upper 16 bits, 0 to 65535, become whole numbers from -32768 to 32767, which
                // float holds exactly. The first state is 1042201148, its upper half 15902, and
                // the value -16866.
                v = static_cast<float>(static_cast<int>(state >> 16) - 32768);
            }
            // This length occurs once per round. Both flags must drop at the same stream position,
            // or the two filters would restart at different blocks.
            if (length == 7) {
                // A restart from silence in the middle of a block.
                single->buffersValid = false;
                spans->buffersValid = false;
            }
            std::vector<float> expected = input;
            // Zero-filled like actualDry, so the dry comparison below holds trivially for
            // operations without a dry output.
            std::vector<float> expectedDry(input.size());
            for (std::size_t i = 0; i < input.size(); ++i) {
                switch (c.operation) {
                case Operation::pushPull:
                case Operation::pushPullDifference:
                    // The push must come first: it reads the input from expected[i], which the
                    // pull then overwrites.
                    single->PushSampleGated(expected[i], true);
                    single->PullSample(expected[i], c.operation == Operation::pushPullDifference);
                    break;
                case Operation::pushPullDry:
                    single->PushSampleGated(input[i], true);
                    single->PullSampleAndDry(expected[i], expectedDry[i]);
                    break;
                case Operation::push:
                    // Nothing is pulled, so expected stays a copy of the input; this operation is
                    // really checked by the counters and the final ring comparison.
                    single->PushSampleGated(input[i], true);
                    break;
                case Operation::pushSample:
                    // Works in place: the pushed value is replaced by the output.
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
                // Unlike the in-place spans, this one reads the input from its own buffer and
                // writes processed and dry values to two others.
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
            // Comparing the positions after each span pins a drift to the span that caused it,
            // even while the output values still agree.
            ASSERT_EQ(spans->fillCount, single->fillCount);
            ASSERT_EQ(spans->ringRead, single->ringRead);
            ASSERT_EQ(spans->dryIndex, single->dryIndex);
        }
    }
    if (c.operation == Operation::push || c.operation == Operation::pushSample) {
        // The pushes alone leave the same ring behind.
        for (int i = 0; i < single->ringLength; ++i) {
            ASSERT_EQ(spans->outputRing[i], single->outputRing[i]) << i;
        }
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

} // namespace
} // namespace quorvane
