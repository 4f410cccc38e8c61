// The multiband stage starting over: switched back on, after input that is not a number, and
// from band state that is not finite.

#include "MultibandTestSupport.h"
#include "dsp/MultibandDynamics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "SignalMeasures.h"
#include "support/CaseName.h"

namespace quorvane {
namespace {

using namespace multiband_test;

// A stage switched off (buffersValid false) and on again starts from silence: nothing it
// processed before may come back, its own processed tails included.
TEST(MultibandRestart, SwitchedBackOnReplaysNothingFromBefore) {
    for (const int layout : {3, 11}) {
        auto stage = std::make_unique<MultibandDynamics>(11, layout);
        stage->sampleRate = kRate;
        stage->ConfigureBlocks(1);
        std::vector<float> loud = Frames(4 * stage->fftSize);
        Noise noise(7);
        for (float& v : loud) {
            v = 20000.0f * noise.Next();
        }
        Stream(*stage, loud);
        stage->buffersValid = false;
        const std::vector<float> silence = Frames(4 * stage->fftSize);
        // The restart takes effect when the next block completes; from then on only silence.
        std::size_t restartedAt = 0;
        std::size_t pushed = 0;
        std::vector<float> output(silence.size());
        for (std::size_t c = 0; c < silence.size(); c += kChunk) {
            stage->PushChunk(&silence[c]);
            pushed += kChunk;
            if (stage->BlockFill() == 0 && restartedAt == 0) {
                restartedAt = pushed - kChunk;
            }
            float* chunk = const_cast<float*>(&silence[c]);
            stage->PullChunk(chunk, false);
            std::copy(chunk, chunk + kChunk, output.begin() + static_cast<std::ptrdiff_t>(c));
        }
        ASSERT_GT(restartedAt, 0u);
        float peak = 0.0f;
        for (std::size_t i = restartedAt; i < output.size(); ++i) {
            peak = std::max(peak, std::fabs(output[i]));
        }
        EXPECT_EQ(peak, 0.0f) << "layout " << layout;
    }
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// A non-finite input value goes through the time-domain crossovers and the input's
// high-pass too, whose recursive states would otherwise keep it for good: a few blocks
// later the output is finite again and carries the tone at its level.
TEST(MultibandRestart, NonFiniteInputLeavesNoTraceInTheRecursiveFilters) {
    auto stage = Make(11, 11);
    stage->overlapShift = 1;
    stage->ConfigureBlocks(1);
    stage->levelControlOff = true;
    stage->lowBandHighpassOn = true;
    stage->highpassHz = 20.0f;
    std::vector<float> input = Frames(60000);
    AddSine(input, 100.0, 8000.0, 8000.0);
    input[2 * 20000] = std::numeric_limits<float>::infinity();
    input[2 * 20000 + 1] = std::nanf("");
    const std::vector<float> output = Stream(*stage, input);
    EXPECT_GT(stage->timeDomainCrossovers, 0);
    const int from = 40000, to = 60000;
    for (int p = from; p < to; ++p) {
        ASSERT_TRUE(std::isfinite(output[2 * static_cast<std::size_t>(p)])) << p;
        ASSERT_TRUE(std::isfinite(output[2 * static_cast<std::size_t>(p) + 1])) << p;
    }
    EXPECT_NEAR(Amplitude(output, 0, 100.0, from, to), 8000.0, 80.0);
    EXPECT_NEAR(Amplitude(output, 1, 100.0, from, to), 8000.0, 80.0);
}

// A band whose gain state turned non-finite restarts from its starting state: within a few
// blocks the output is finite again and carries the tone.
TEST(MultibandRestart, NonFiniteBandStateStartsOver) {
    for (const int layout : {3, 11}) {
        auto stage = Make(11, layout);
        std::vector<float> input = Frames(60000);
        AddSine(input, 100.0, 8000.0, 8000.0);
        const std::vector<float> output = Stream(*stage, input, [&] {
            if (stage->meterBlocks[1] == 20) { // about frame 20000
                stage->gain[1][0] = std::nanf("");
                stage->recovery[1][1] = std::numeric_limits<float>::infinity();
                stage->slowEnvelope[1][1] = std::nanf("");
            }
        });
        for (int c = 0; c < 2; ++c) {
            EXPECT_TRUE(std::isfinite(stage->gain[1][c])) << layout;
            EXPECT_TRUE(std::isfinite(stage->recovery[1][c])) << layout;
        }
        const int from = 40000, to = 60000;
        for (int p = from; p < to; ++p) {
            ASSERT_TRUE(std::isfinite(output[2 * static_cast<std::size_t>(p)])) << p;
        }
        EXPECT_GT(Amplitude(output, 0, 100.0, from, to), 1000.0) << layout;
        EXPECT_GT(Amplitude(output, 1, 100.0, from, to), 1000.0) << layout;
    }
}

} // namespace
} // namespace quorvane
