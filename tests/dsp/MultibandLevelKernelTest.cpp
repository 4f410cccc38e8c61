// The multiband stage's vector level control, the kernel the processor gets (where it has
// AVX: 8-float, or the 4-float one in the AVX encoding for one or two bands) and the 4-float
// one of the build's vector path, held bit for bit to its plain reference, for every layout
// and level rule.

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

// ---- the vectorised level control against its plain reference ----

enum class LevelMode { levels, clipping, boost, limiting, boostOnly };

// The kernels under test: the one ControlLevels picks and the 4-float one.
enum class LevelKernelChoice { picked, fourFloat };

struct LevelControlCase {
    int layout;
    LevelMode mode;
    LevelKernelChoice kernel;
};

std::string LevelControlCaseName(const ::testing::TestParamInfo<LevelControlCase>& info) {
    static const char* const kModes[] = {"Levels", "Clipping", "Boost", "Limiting", "BoostOnly"};
    return "Layout" + std::to_string(info.param.layout) +
           kModes[static_cast<int>(info.param.mode)] +
           (info.param.kernel == LevelKernelChoice::fourFloat ? "FourFloat" : "");
}

void PrintTo(const LevelControlCase& c, std::ostream* os) {
    *os << "layout " << c.layout << ", mode " << static_cast<int>(c.mode)
        << (c.kernel == LevelKernelChoice::fourFloat ? ", 4-float kernel" : "");
}

void SetUpLevelMode(MultibandDynamics& stage, LevelMode mode) {
    stage.ConfigureBlocks(1);
    switch (mode) {
    case LevelMode::levels:
        break;
    case LevelMode::clipping:
        stage.clippingOn = true;
        for (int b = 1; b <= stage.BandCount(); ++b) {
            stage.clipRatio[b] = 1.2f;
            stage.downSpeed[b] = 0.002f; // slow enough to leave peaks above the clip level
        }
        break;
    case LevelMode::boost:
        stage.boostOn = true;
        stage.boostMaxAmplification = 2.5f;
        stage.boostNeverReduce = false;
        stage.boostMultiplier = 1.2f;
        break;
    case LevelMode::limiting:
        stage.sumLimitValue = 0.3f;
        break;
    case LevelMode::boostOnly:
        stage.boostOn = true;
        stage.levelControlOff = true;
        stage.boostMaxAmplification = -1.0f; // unlimited
        break;
    }
    for (int b = 1; b <= stage.BandCount(); ++b) {
        stage.effectiveTarget[b] = stage.targetLevel[b];
        stage.upSpeed[b] *= 40.0f; // recovery that shows within a few blocks
    }
}

int FirstDifference(const float* a, const float* b, int count) {
    for (int i = 0; i < count; ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
            return i;
        }
    }
    return -1;
}

class LevelControlReferenceTest : public ::testing::TestWithParam<LevelControlCase> {};

// Random band signals, loud in some bands and blocks and quiet in others, so that gains
// reduce, recover, clip and boost: the kernel and the reference agree bit for bit in every
// output value and every piece of running state, block after block.
TEST_P(LevelControlReferenceTest, AgreesBitForBitOnRandomBands) {
    const LevelControlCase& c = GetParam();
    auto vectorised = Make(10, c.layout);
    auto reference = Make(10, c.layout);
    SetUpLevelMode(*vectorised, c.mode);
    SetUpLevelMode(*reference, c.mode);
    const int count = vectorised->BandCount();
    const int floats = 2 * (vectorised->fftSize - vectorised->overlap);
    Noise noise(0x5eed0000u + static_cast<std::uint32_t>(c.layout));
    bool reduced = false, recovered = false;
    int clipped = 0;
    for (int block = 0; block < 8; ++block) {
        for (int b = 1; b <= count; ++b) {
            // Levels from a fifth to four times the band's target, changing every block.
            const float loudness = 0.2f + 3.8f * static_cast<float>((b * 7 + block * 3) % 8) / 7.0f;
            const float scale = loudness * std::max(vectorised->targetLevel[b], 100.0f);
            for (int i = 0; i < floats; ++i) {
                const float x = scale * noise.Next();
                vectorised->bandTime[b][i] = x;
                reference->bandTime[b][i] = x;
            }
        }
        float gainsBefore[MultibandDynamics::kBandSlots];
        for (int b = 1; b <= count; ++b) {
            gainsBefore[b] = vectorised->gain[b][0];
        }
        if (c.kernel == LevelKernelChoice::fourFloat) {
            vectorised->ControlLevelsFourFloat();
        } else {
            vectorised->ControlLevels();
        }
        reference->ControlLevelsReference();

        for (int b = 1; b <= count; ++b) {
            const std::string where =
                "block " + std::to_string(block) + " band " + std::to_string(b);
            EXPECT_EQ(FirstDifference(vectorised->bandOutput[b], reference->bandOutput[b], floats),
                      -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->gain[b], reference->gain[b], 2), -1) << where;
            EXPECT_EQ(FirstDifference(vectorised->recovery[b], reference->recovery[b], 2), -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->boostGain[b], reference->boostGain[b], 2), -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->boostRecovery[b], reference->boostRecovery[b], 2),
                      -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->slowEnvelope[b], reference->slowEnvelope[b], 2),
                      -1)
                << where;
            EXPECT_EQ(
                FirstDifference(vectorised->mediumEnvelope[b], reference->mediumEnvelope[b], 2), -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->fastEnvelope[b], reference->fastEnvelope[b], 2),
                      -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->clipPeakA[b], reference->clipPeakA[b], 2), -1)
                << where;
            EXPECT_EQ(FirstDifference(&vectorised->sumPeak[b], &reference->sumPeak[b], 1), -1)
                << where;
            EXPECT_EQ(vectorised->clipCount[b], reference->clipCount[b]) << where;
            clipped += vectorised->clipCount[b];
            reduced = reduced || vectorised->gain[b][0] < 0.99f * gainsBefore[b];
            recovered = recovered || vectorised->gain[b][0] > gainsBefore[b];
        }
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(vectorised->boostSumLevel[ch], reference->boostSumLevel[ch]);
            EXPECT_EQ(vectorised->boostDifferenceLevel[ch], reference->boostDifferenceLevel[ch]);
            EXPECT_EQ(vectorised->boostBoostedLevel[ch], reference->boostBoostedLevel[ch]);
        }
    }
    // The signals did drive the paths under comparison.
    if (c.mode != LevelMode::boostOnly) {
        EXPECT_TRUE(reduced) << "no band gain was reduced";
        EXPECT_TRUE(recovered) << "no band gain recovered";
    } else {
        EXPECT_GT(vectorised->boostBoostedLevel[0], vectorised->boostDifferenceLevel[0]);
    }
    if (c.mode == LevelMode::clipping) {
        EXPECT_GT(clipped, 0) << "nothing clipped";
    }
}

std::vector<LevelControlCase> EveryLayoutAndMode() {
    std::vector<LevelControlCase> cases;
    for (int layout = 2; layout <= MultibandDynamics::kBandSlots; ++layout) {
        for (const LevelMode mode : {LevelMode::levels, LevelMode::clipping, LevelMode::boost,
                                     LevelMode::limiting, LevelMode::boostOnly}) {
            for (const LevelKernelChoice kernel :
                 {LevelKernelChoice::picked, LevelKernelChoice::fourFloat}) {
                cases.push_back({layout, mode, kernel});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Multiband, LevelControlReferenceTest,
                         ::testing::ValuesIn(EveryLayoutAndMode()), LevelControlCaseName);

} // namespace
} // namespace quorvane
