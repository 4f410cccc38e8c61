// The recursive sections behind the high-pass and the time-domain crossovers: the two-lane
// vector version against the plain reference, continuity across calls, and the low-pass's
// delay at DC, which the crossovers read ahead by.

#include "dsp/BiquadCascade.h"
#include "support/CaseName.h"

#include "support/Noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

struct CascadeCase {
    std::string name;
    FilterKind kind;
    int order;
    double cutoffHz;
    bool allpass;
};

BiquadCascade Make(const CascadeCase& c) {
    BiquadCascade cascade;
    cascade.DesignButterworth(c.kind, c.order, c.cutoffHz, 44100.0);
    if (c.allpass) {
        cascade.AppendAllpass(1.2 * c.cutoffHz, 44100.0);
    }
    return cascade;
}

class BiquadCascadeTest : public ::testing::TestWithParam<CascadeCase> {};

// Stereo noise through the vector version in uneven pieces (the state must carry across
// calls) and through the reference in one go: the same to float rounding.
TEST_P(BiquadCascadeTest, VectorVersionMatchesTheReferenceAcrossPieces) {
    BiquadCascade vector = Make(GetParam());
    BiquadCascade reference = Make(GetParam());
    const int frames = 20000;
    const std::vector<float> input = test::UniformNoise(2 * frames, 5u, 20000.0f);
    std::vector<float> expected(input.size());
    reference.ProcessReference(input.data(), expected.data(), frames);
    std::vector<float> output = input;
    int done = 0;
    for (const int piece : {1, 63, 64, 65, 1536, 7, 4096}) {
        vector.Process(output.data() + 2 * done, piece);
        done += piece;
    }
    vector.Process(output.data() + 2 * done, frames - done);
    double worst = 0.0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(output[i]) - expected[i]));
    }
    EXPECT_LT(worst, 0.01) << GetParam().name; // a float step at 20000 is 0.002
}

// Two cascades on one input, side by side (the second of as many sections at another
// cutoff, and one of another order, which takes the path one after the other), in uneven
// pieces: bit for bit what each gives on its own, states included.
TEST_P(BiquadCascadeTest, PairGivesEachCascadesOwnResultBitForBit) {
    CascadeCase sameSections = GetParam();
    sameSections.cutoffHz *= 1.7;
    CascadeCase otherOrder = GetParam();
    otherOrder.order = GetParam().order == 2 ? 4 : 2;
    const int frames = 12000;
    const std::vector<float> input = test::UniformNoise(2 * frames, 9u, 20000.0f);
    for (const CascadeCase& partner : {sameSections, otherOrder}) {
        BiquadCascade first = Make(GetParam());
        BiquadCascade second = Make(partner);
        BiquadCascade firstAlone = Make(GetParam());
        BiquadCascade secondAlone = Make(partner);
        std::vector<float> firstOut(input.size()), secondOut(input.size());
        std::vector<float> firstExpected(input.size()), secondExpected(input.size());
        int done = 0;
        for (const int piece : {1, 63, 64, 65, 1536, 7, 4096, frames - 5832}) {
            const std::size_t at = 2 * static_cast<std::size_t>(done);
            BiquadCascade::ProcessPair(first, second, input.data() + at, firstOut.data() + at,
                                       secondOut.data() + at, piece);
            firstAlone.Process(input.data() + at, firstExpected.data() + at, piece);
            secondAlone.Process(input.data() + at, secondExpected.data() + at, piece);
            done += piece;
        }
        ASSERT_EQ(done, frames);
        EXPECT_EQ(firstOut, firstExpected) << GetParam().name << " with " << partner.order;
        EXPECT_EQ(secondOut, secondExpected) << GetParam().name << " with " << partner.order;
        // The states carried on alike: one more value gives the same from both.
        const float one[2] = {1000.0f, -1000.0f};
        float a[2], b[2], c[2], d[2];
        BiquadCascade::ProcessPair(first, second, one, a, b, 1);
        firstAlone.Process(one, c, 1);
        secondAlone.Process(one, d, 1);
        EXPECT_EQ(std::vector<float>(a, a + 2), std::vector<float>(c, c + 2));
        EXPECT_EQ(std::vector<float>(b, b + 2), std::vector<float>(d, d + 2));
    }
}

INSTANTIATE_TEST_SUITE_P(Sections, BiquadCascadeTest,
                         ::testing::ValuesIn(std::vector<CascadeCase>{
                             {"Highpass4At20Hz", FilterKind::highpass, 4, 20.0, false},
                             {"Lowpass2At50Hz", FilterKind::lowpass, 2, 50.0, false},
                             {"Lowpass4At400Hz", FilterKind::lowpass, 4, 400.0, false},
                             {"Lowpass6WithAllpassAt1000Hz", FilterKind::lowpass, 6, 1000.0, true},
                             {"Lowpass2WithAllpassAt5000Hz", FilterKind::lowpass, 2, 5000.0, true},
                         }),
                         test::CaseName());

// Crossover low-passes of mixed orders, as a multiband stage has them when the look-ahead of
// some does not fit: grouped, each pairs with the next free one of as many sections, and
// every cascade gives, bit for bit and over calls of changing length, what it gives alone.
TEST(BiquadCascadeGroup, GivesEachCascadesOwnResultBitForBit) {
    const std::vector<CascadeCase> designs = {
        {"A", FilterKind::lowpass, 6, 150.0, true},   {"B", FilterKind::lowpass, 6, 420.0, true},
        {"C", FilterKind::lowpass, 2, 1200.0, false}, {"D", FilterKind::lowpass, 6, 2500.0, true},
        {"E", FilterKind::lowpass, 4, 4000.0, false}, {"F", FilterKind::lowpass, 6, 6000.0, true},
        {"G", FilterKind::lowpass, 2, 9000.0, false}};
    const int frames = 6000;
    const std::vector<float> input = test::UniformNoise(2 * frames, 13u, 20000.0f);
    std::vector<BiquadCascade> grouped, alone;
    for (const CascadeCase& d : designs) {
        grouped.push_back(Make(d));
        alone.push_back(Make(d));
    }
    const std::size_t count = designs.size();
    std::vector<std::vector<float>> out(count, std::vector<float>(input.size()));
    std::vector<std::vector<float>> expected(count, std::vector<float>(input.size()));
    std::vector<BiquadCascade*> members;
    for (BiquadCascade& c : grouped) {
        members.push_back(&c);
    }
    int done = 0;
    for (const int piece : {1, 63, 1536, 7, frames - 1607}) {
        const std::size_t at = 2 * static_cast<std::size_t>(done);
        std::vector<float*> targets;
        for (std::size_t c = 0; c < count; ++c) {
            targets.push_back(out[c].data() + at);
            alone[c].Process(input.data() + at, expected[c].data() + at, piece);
        }
        BiquadCascade::ProcessGroup(members.data(), static_cast<int>(count), input.data() + at,
                                    targets.data(), piece);
        done += piece;
    }
    ASSERT_EQ(done, frames);
    for (std::size_t c = 0; c < count; ++c) {
        EXPECT_EQ(out[c], expected[c]) << designs[c].name;
    }
}

// A value beyond any level (here NaN) would stay in a recursive state for good: the cascade
// starts over after the call that met it, and the next block comes out as from a fresh one.
TEST(BiquadCascadeState, NonFiniteInputLeavesNoTrace) {
    BiquadCascade broken;
    broken.DesignButterworth(FilterKind::highpass, 4, 20.0, 44100.0);
    BiquadCascade fresh = broken;
    std::vector<float> block(2 * 512, 1000.0f);
    block[200] = std::nanf("");
    broken.Process(block.data(), 512);
    std::vector<float> tone(2 * 512);
    for (int n = 0; n < 512; ++n) {
        tone[2 * n] = tone[2 * n + 1] = static_cast<float>(5000.0 * std::sin(0.05 * n));
    }
    std::vector<float> expected = tone;
    fresh.Process(expected.data(), 512);
    broken.Process(tone.data(), 512);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        ASSERT_EQ(tone[i], expected[i]) << i;
    }
}

// The group delay at DC is the centroid of the impulse response, sum(n h[n]) / sum(h[n]):
// measured on the impulse response of the low-passes the crossovers use.
TEST(BiquadCascadeDelay, GroupDelayAtDcIsTheImpulseResponsesCentroid) {
    for (const double cutoff : {50.0, 400.0, 3000.0}) {
        BiquadCascade lowpass;
        lowpass.DesignButterworth(FilterKind::lowpass, 4, cutoff, 44100.0);
        lowpass.AppendAllpass(cutoff, 44100.0);
        const int frames = 1 << 16;
        std::vector<float> response(2 * frames, 0.0f);
        response[0] = response[1] = 1.0f;
        lowpass.ProcessReference(response.data(), response.data(), frames);
        double moment = 0.0, area = 0.0;
        for (int n = 0; n < frames; ++n) {
            moment += n * static_cast<double>(response[2 * n]);
            area += response[2 * n];
        }
        EXPECT_NEAR(area, 1.0, 1e-4) << cutoff; // unity gain at DC
        EXPECT_NEAR(moment / area, lowpass.GroupDelayAtDc(), 0.01) << cutoff;
    }
}

} // namespace
} // namespace quorvane
