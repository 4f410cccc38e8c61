// The transmitter stage on its own, without processing objects: the pilot's bit clock, the
// differential coding of the RDS bits, the stereo encoder's one pair of delay and what the
// direct output hands to its sink.

#include "transmitter/FmTransmitterStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// Records when the stage asks for bits and hands out a fixed pattern.
class PatternRds : public RdsSource {
public:
    explicit PatternRds(std::vector<int> bits = {0}) : pattern(std::move(bits)) {}
    int nextBit() override {
        askedAt.push_back(pair);
        return pattern[askedAt.size() % pattern.size()];
    }
    void buildWaveTables(float) override {}
    float waveTable(int, int) const override { return 0.0f; }

    std::vector<int> pattern;
    std::vector<long> askedAt; // pair index of every request
    long pair = 0;             // set by the test before each pair
};

class CountingSink : public MultiplexSink {
public:
    void deliver(float value) override { values.push_back(value); }
    std::vector<float> values;
};

FmTransmitterStage MakeStage(float rate) {
    FmTransmitterStage stage;
    stage.fmEnabled = true;
    stage.stereoEncoderOn = true;
    stage.setMultiplexRate(rate, true);
    stage.configure();
    return stage;
}

class BitClock : public ::testing::TestWithParam<float> {};

// One RDS bit every 16 pilot cycles, 1187.5 bit/s, whatever the composite rate: below
// 19 kHz a pair can hold more than one pilot cycle, and every cycle still counts.
TEST_P(BitClock, OneBitEverySixteenPilotCycles) {
    const float rate = GetParam();
    FmTransmitterStage stage = MakeStage(rate);
    PatternRds rds;
    stage.rds = &rds;
    const long pairs = static_cast<long>(4.0 * rate); // four seconds
    for (long p = 0; p < pairs; ++p) {
        rds.pair = p;
        stage.processSample(0.0f, 0, rate, 0.0f);
        stage.processSample(0.0f, 0, rate, 0.0f);
        ASSERT_GE(stage.PilotPhase(), 0.0);
        ASSERT_LE(stage.PilotPhase(), 2.0 * std::numbers::pi);
        ASSERT_LT(stage.bitClockCount, 16);
    }
    // 4 s of 1187.5 bit/s; the last boundary may fall a pair either side of the end.
    EXPECT_NEAR(static_cast<double>(rds.askedAt.size()), 4750.0, 1.0);
    const double pairsPerBit = 16.0 * rate / 19000.0;
    for (std::size_t i = 1; i < rds.askedAt.size(); ++i) {
        const double interval = static_cast<double>(rds.askedAt[i] - rds.askedAt[i - 1]);
        ASSERT_NEAR(interval, pairsPerBit, 1.0) << "bit " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, BitClock,
                         ::testing::Values(8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f,
                                           176400.0f, 192000.0f),
                         [](const auto& info) {
                             return std::to_string(static_cast<int>(info.param)) + "Hz";
                         });

// The coded bits (the newest history bit) decode differentially, coded XOR previous coded,
// to the data bits in order, and every bit period restarts the symbol.
TEST(FmTransmitterStage, RdsBitsAreDifferentiallyCoded) {
    FmTransmitterStage stage = MakeStage(192000.0f);
    PatternRds rds({1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1});
    stage.rds = &rds;
    std::vector<int> coded;
    std::size_t seen = 0;
    for (long p = 0; p < 192000; ++p) {
        stage.processSample(0.0f, 0, 192000.0f, 0.0f);
        stage.processSample(0.0f, 0, 192000.0f, 0.0f);
        if (rds.askedAt.size() > seen) {
            seen = rds.askedAt.size();
            coded.push_back(stage.rdsHistory & 1);
            ASSERT_EQ(stage.rdsSampleIndex, 0);
            ASSERT_EQ((stage.rdsHistory >> 1) & 1, coded.size() > 1 ? coded[coded.size() - 2] : 0);
        }
    }
    ASSERT_GT(coded.size(), 100u);
    int previous = 0;
    for (std::size_t i = 0; i < coded.size(); ++i) {
        const int data = rds.pattern[(i + 1) % rds.pattern.size()];
        ASSERT_EQ(coded[i] ^ previous, data) << "bit " << i;
        previous = coded[i];
    }
}

// The encoder works on the previous pair: the first pair after start is silent, and each
// later pair carries the one before it, the same on both channels.
TEST(FmTransmitterStage, StereoEncoderIsOnePairLate) {
    FmTransmitterStage stage = MakeStage(44100.0f);
    stage.pilotVolume = 0.0f;
    stage.configure();
    const float pairs[3][2] = {{1000.0f, 3000.0f}, {-500.0f, 100.0f}, {0.0f, 0.0f}};
    const float expected[3] = {0.0f, 2000.0f, -200.0f};
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(stage.processSample(pairs[p][0], 0, 44100.0f, 0.0f), expected[p]) << p;
        EXPECT_EQ(stage.processSample(pairs[p][1], 0, 44100.0f, 0.0f), expected[p]) << p;
    }
}

// The direct output gets the composite times its volume, bounded to full scale minus one.
TEST(FmTransmitterStage, DirectOutputScalesAndBoundsTheComposite) {
    FmTransmitterStage stage = MakeStage(192000.0f);
    stage.stereoEncoderOn = false; // the composite is then the programme itself
    stage.directOutput = true;
    stage.directVolume = 2.0f;
    CountingSink sink;
    stage.sink = &sink;
    stage.configure();
    // Above 32767 the value becomes 32766, below -32766 it becomes -32766.
    const float in[] = {1000.0f, -2000.0f, 20000.0f, -17000.0f, 16383.5f, -16383.25f};
    const float out[] = {2000.0f, -4000.0f, 32766.0f, -32766.0f, 32767.0f, -32766.0f};
    for (const float v : in) {
        // "Send to Winamp" is "Normal": the host gets the programme.
        EXPECT_EQ(stage.processSample(v, 0, 192000.0f, 0.0f), v);
    }
    ASSERT_EQ(sink.values.size(), std::size(out));
    for (std::size_t i = 0; i < sink.values.size(); ++i) {
        EXPECT_FLOAT_EQ(sink.values[i], out[i]) << i;
    }
}

} // namespace
} // namespace quorvane
