#include "dsp/ProcessingObject.h"
#include "support/CaseName.h"

#include "StageStream.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

// The base machinery alone: analysis, a plain gain on the spectrum and the carried DC,
// synthesis. With gain 1 the stage must rebuild its input exactly, delayed.
class SpectralGainStage : public ProcessingObject {
public:
    SpectralGainStage(int log2Size, BlockGeometry geometry, int shift) {
        SetSizeFields(log2Size);
        ConfigureGeometry(geometry, shift);
        buffersValid = true;
    }

    void ProcessBlock() override {
        SpectrumFrame* bins = spectrum.get();
        if (fullFrames) {
            AnalyzeFrameFull(analysisTail, bins);
        } else {
            AnalyzeFrame(analysisTail, bins, analysisShift);
        }
        for (int k = 0; k <= halfSize; ++k) {
            bins[k].leftReal *= gain;
            bins[k].leftImag *= gain;
            bins[k].rightReal *= gain;
            bins[k].rightImag *= gain;
        }
        meanLeft *= gain;
        meanRight *= gain;
        if (fullFrames) {
            SynthesizeFrameFull(bins, synthesisTail, true, nullptr);
        } else {
            SynthesizeFrame(bins, synthesisTail, true, synthesisShift);
        }
        ++blocks;
    }

    float gain = 1.0f;
    bool fullFrames = false;
    int analysisShift = 0;
    int synthesisShift = 0;
    int blocks = 0;
    std::unique_ptr<SpectrumFrame[]> spectrum = MakeSpectrumBuffer();
    float analysisTail[2 * kMaxFftSize] = {};
    float synthesisTail[2 * kMaxFftSize] = {};
};

using test::Feed;
using test::Stream;

const char* FeedName(Feed feed) {
    switch (feed) {
    case Feed::pushSample:
        return "PushSample";
    case Feed::gated:
        return "Gated";
    case Feed::chunks:
        return "Chunks";
    }
    return "";
}

// Interleaved noise on the 16-bit scale with a different DC offset per channel, so the
// carried frame means take part.
std::vector<float> Noise(std::size_t floats, unsigned seed) {
    return test::StereoNoise(floats, seed, 20000.0f, 3000.0f, -1500.0f);
}

// Largest |output[t] - gain * input[t - delay]| from t = start on.
double DelayError(const std::vector<float>& output, const std::vector<float>& input, int delay,
                  std::size_t start, double gain = 1.0) {
    double worst = 0.0;
    for (std::size_t t = start; t < output.size(); ++t) {
        const double expected =
            t >= static_cast<std::size_t>(delay) ? gain * input[t - delay] : 0.0;
        worst = std::max(worst, std::fabs(output[t] - expected));
    }
    return worst;
}

// ---- latency and reconstruction ----

struct StreamCase {
    std::string name;
    int log2Size;
    BlockGeometry geometry;
    int shift;
    Feed feed;
    bool fullFrames;
    bool windowAtSynthesis;
    double maxError = 0.1; // noise up to 23000 through two float transforms; a step is 1
};

// The gated feed starts with one bypassed block; the switch to processing does not
// cross-fade the overlap, so comparisons start after that block's overlap has gone out.
std::size_t SettledFrom(const ProcessingObject& stage, Feed feed, int delay) {
    return feed == Feed::gated ? static_cast<std::size_t>(stage.hopFloats + delay) : 0;
}

std::string CaseName(const ::testing::TestParamInfo<StreamCase>& info) {
    return info.param.name + "_" + FeedName(info.param.feed);
}

class UnchangedSpectrum : public ::testing::TestWithParam<StreamCase> {};

// Sparse impulses of distinct heights, some in the overlap and some in the middle of a
// block, on both channels: each must come out alone and exactly `delay` floats later.
TEST_P(UnchangedSpectrum, ImpulsesLeaveAfterTheLatency) {
    const StreamCase& c = GetParam();
    auto stage = std::make_unique<SpectralGainStage>(c.log2Size, c.geometry, c.shift);
    stage->fullFrames = c.fullFrames;
    stage->windowAtSynthesis = c.windowAtSynthesis;
    const int n = stage->fftSize;
    const int delay = c.feed == Feed::chunks ? stage->latencyFloats : 2 * n;
    const std::size_t length = static_cast<std::size_t>(6 * stage->hopFloats + 2 * delay);
    std::vector<float> input(length - length % 64, 0.0f);
    test::NoiseGenerator random(7);
    for (int i = 0; i < 24; ++i) {
        input[random.Below(static_cast<std::uint32_t>(input.size() - delay))] =
            1000.0f + 100.0f * static_cast<float>(i);
    }
    const std::vector<float> output = Stream(*stage, input, c.feed);
    // Exact in principle; the two transforms leave float rounding far below 1e-3 of 1000.
    EXPECT_LT(DelayError(output, input, delay, SettledFrom(*stage, c.feed, delay)), 1.0)
        << "delay " << delay;
}

// Noise with DC: the analysis window and its complement must sum to one everywhere, and
// the frame means must come back in the same shape.
TEST_P(UnchangedSpectrum, NoiseIsRebuilt) {
    const StreamCase& c = GetParam();
    auto stage = std::make_unique<SpectralGainStage>(c.log2Size, c.geometry, c.shift);
    stage->fullFrames = c.fullFrames;
    stage->windowAtSynthesis = c.windowAtSynthesis;
    const int delay = c.feed == Feed::chunks ? stage->latencyFloats : 2 * stage->fftSize;
    const std::size_t length = static_cast<std::size_t>(5 * stage->hopFloats + 2 * delay);
    const std::vector<float> input = Noise(length - length % 64, 11u);
    const std::vector<float> output = Stream(*stage, input, c.feed);
    // The first `delay` floats are the silence before the first input.
    EXPECT_LT(DelayError(output, input, delay, SettledFrom(*stage, c.feed, delay)), c.maxError);
}

const StreamCase kStreamCases[] = {
    {"Tiny8", 3, BlockGeometry::perSample, 0, Feed::pushSample, false, false},
    {"N256", 8, BlockGeometry::perSample, 0, Feed::pushSample, false, false},
    {"N1024Shift2", 10, BlockGeometry::perSample, 2, Feed::gated, false, false},
    {"N4096WindowAtSynthesis", 12, BlockGeometry::perSample, 1, Feed::gated, false, true},
    {"N8192", 13, BlockGeometry::perSample, 0, Feed::pushSample, false, false},
    {"N1024Full", 10, BlockGeometry::perSample, 1, Feed::pushSample, true, false},
    {"ChunkedN256", 8, BlockGeometry::chunked, 0, Feed::chunks, false, false},
    {"ChunkedN2048Shift3", 11, BlockGeometry::chunked, 3, Feed::chunks, true, false},
    // ov = 16 would make a hop of 224 floats; the layout keeps ov at 32.
    {"ChunkedN128Shift2", 7, BlockGeometry::chunked, 2, Feed::chunks, false, false},
    {"ChunkedFullWindowAtSynthesis", 9, BlockGeometry::chunked, 1, Feed::chunks, true, true},
    // The linear window is 0 over 1/12 of the overlap only, so the 8.5 % fade of the full
    // synthesis touches one frame where the window is 0.0008: about 0.4 at 23000.
    {"HalfOverlapN1024", 10, BlockGeometry::chunkedHalfOverlap, 3, Feed::chunks, true, false, 1.0},
};

INSTANTIATE_TEST_SUITE_P(Geometries, UnchangedSpectrum, ::testing::ValuesIn(kStreamCases),
                         CaseName);

// The same blocks fed per float and per chunk give the same signal, 64 floats apart: the
// chunked layout only reads its ring one chunk earlier.
TEST(ProcessingObject, PerFloatAndChunkFeedingAgree) {
    auto perFloat = std::make_unique<SpectralGainStage>(10, BlockGeometry::perSample, 1);
    auto chunked = std::make_unique<SpectralGainStage>(10, BlockGeometry::chunked, 1);
    perFloat->gain = chunked->gain = 0.5f;
    const std::vector<float> input = Noise(8 * 1536, 3u);
    const std::vector<float> a = Stream(*perFloat, input, Feed::pushSample);
    const std::vector<float> b = Stream(*chunked, input, Feed::chunks);
    for (std::size_t t = 0; t + 64 < input.size(); ++t) {
        ASSERT_EQ(b[t], a[t + 64]) << "float " << t;
    }
}

struct GeometryCase {
    std::string name;
    int log2Size;
    BlockGeometry geometry;
    int shift;
    int overlap;
    int hopFloats;
    int latencyFloats;
    int ringLength;
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, LengthsFollowTheLayout) {
    const GeometryCase& c = GetParam();
    const auto stage = std::make_unique<SpectralGainStage>(c.log2Size, c.geometry, c.shift);
    EXPECT_EQ(stage->overlap, c.overlap);
    EXPECT_EQ(stage->hopFloats, c.hopFloats);
    EXPECT_EQ(stage->latencyFloats, c.latencyFloats);
    EXPECT_EQ(stage->RingLength(), c.ringLength);
    EXPECT_EQ(stage->BypassOffset(), c.hopFloats - 2 * c.overlap);
    if (c.geometry != BlockGeometry::perSample) {
        EXPECT_EQ(stage->latencyFloats % 64, 0);
        EXPECT_EQ(stage->RingLength() % 64, 0);
    }
}

const GeometryCase kGeometryCases[] = {
    {"PerSample2048", 11, BlockGeometry::perSample, 0, 1024, 2048, 4096, 2050},
    {"PerSample8192Shift3", 13, BlockGeometry::perSample, 3, 512, 15360, 16384, 15362},
    // A shift beyond log2 N still leaves one frame of overlap.
    {"PerSampleShiftBounded", 8, BlockGeometry::perSample, 40, 1, 510, 512, 512},
    {"Chunked1024Shift1", 10, BlockGeometry::chunked, 1, 256, 1536, 1984, 1536},
    {"Lookahead2048", 11, BlockGeometry::chunkedLookahead, 0, 1024, 2048, 6080, 2048},
    {"Lookahead128Shift3", 7, BlockGeometry::chunkedLookahead, 3, 32, 192, 256, 192},
    {"HalfOverlap1024", 10, BlockGeometry::chunkedHalfOverlap, 2, 512, 1024, 1984, 1024},
};

INSTANTIATE_TEST_SUITE_P(Layouts, Geometry, ::testing::ValuesIn(kGeometryCases), test::CaseName());

// ---- start, restart and switching ----

TEST(ProcessingObject, NeverCompletedBlockReadsZeros) {
    auto perFloat = std::make_unique<SpectralGainStage>(8, BlockGeometry::perSample, 0);
    for (int i = 0; i < perFloat->hopFloats - 1; ++i) {
        float x = 5000.0f;
        perFloat->PushSample(x);
        ASSERT_EQ(x, 0.0f) << "float " << i;
        float y = 5000.0f;
        float dry = 1.0f;
        perFloat->PullSampleAndDry(y, dry);
        ASSERT_EQ(y, 0.0f);
        ASSERT_EQ(dry, 0.0f);
    }
    EXPECT_FALSE(perFloat->OutputStarted()) << "the read stays put until the first block";
    EXPECT_EQ(perFloat->blocks, 0);

    // Before their first block two chunked objects hand out silence; a caller that works in
    // place on one of them must not change what the other hands out.
    auto first = std::make_unique<SpectralGainStage>(9, BlockGeometry::chunked, 0);
    auto second = std::make_unique<SpectralGainStage>(9, BlockGeometry::chunked, 0);
    std::vector<float> block(64, 1234.0f);
    first->PushChunk(block.data());
    float* chunk = block.data();
    first->PullChunk(chunk, true);
    for (int j = 0; j < 64; ++j) {
        ASSERT_EQ(chunk[j], 0.0f);
        chunk[j] = 1e-9f * 32767.0f; // what the pipeline's pre amplifier does to its block
    }
    second->PushChunk(block.data());
    float* other = block.data();
    second->PullChunk(other, false);
    for (int j = 0; j < 64; ++j) {
        ASSERT_EQ(other[j], 0.0f);
    }
    EXPECT_FALSE(first->OutputStarted());
}

// buffersValid false restarts the stage from silence at the next block boundary: that block,
// including the float that completed it, is processed as zeros, and nothing pending in the
// ring or in the overlap stores comes out afterwards.
TEST(ProcessingObject, InvalidBuffersRestartFromSilence) {
    for (Feed feed : {Feed::pushSample, Feed::chunks}) {
        auto stage = std::make_unique<SpectralGainStage>(
            9, feed == Feed::chunks ? BlockGeometry::chunked : BlockGeometry::perSample, 1);
        const int hop = stage->hopFloats; // 768
        const std::vector<float> input = Noise(static_cast<std::size_t>(12 * hop), 5u);
        std::vector<float> output(input.size());
        std::size_t completedAt = 0;
        for (std::size_t t = 0; t < input.size(); t += 64) {
            if (t == static_cast<std::size_t>(4 * hop + 128)) {
                stage->buffersValid = false; // mid-block, as the pipeline's refresh does
            }
            const int blocksBefore = stage->blocks;
            if (feed == Feed::chunks) {
                stage->PushChunk(&input[t]);
                float* chunk = nullptr;
                stage->PullChunk(chunk, false);
                std::copy(chunk, chunk + 64, output.begin() + static_cast<std::ptrdiff_t>(t));
            } else {
                for (std::size_t i = t; i < t + 64; ++i) {
                    float x = input[i];
                    stage->PushSample(x);
                    output[i] = x;
                    if (completedAt == 0 && stage->buffersValid && stage->blocks != blocksBefore &&
                        t > static_cast<std::size_t>(4 * hop)) {
                        completedAt = i;
                    }
                }
            }
            if (feed == Feed::chunks && completedAt == 0 && stage->buffersValid &&
                stage->blocks != blocksBefore && t > static_cast<std::size_t>(4 * hop)) {
                completedAt = t;
            }
        }
        ASSERT_EQ(completedAt, feed == Feed::chunks ? static_cast<std::size_t>(5 * hop - 64)
                                                    : static_cast<std::size_t>(5 * hop - 1));
        // The block from silence and everything that was pending read as exact zeros.
        for (std::size_t t = completedAt; t < completedAt + hop; ++t) {
            ASSERT_EQ(output[t], 0.0f) << FeedName(feed) << " float " << t;
        }
        // Two blocks later the stage is back to a clean delay of the new input.
        const int delay = feed == Feed::chunks ? stage->latencyFloats : 2 * stage->fftSize;
        EXPECT_LT(DelayError(output, input, delay, completedAt + 3 * hop), 0.1) << FeedName(feed);
    }
}

// Switching through PushSampleGated takes effect at the next block boundary and keeps the
// latency: a stage halving its input hands over to the unprocessed bypass exactly there.
TEST(ProcessingObject, EnableIsLatchedAtTheBlockBoundary) {
    auto steady = std::make_unique<SpectralGainStage>(9, BlockGeometry::perSample, 1);
    auto flicker = std::make_unique<SpectralGainStage>(9, BlockGeometry::perSample, 1);
    auto switchedOff = std::make_unique<SpectralGainStage>(9, BlockGeometry::perSample, 1);
    steady->gain = flicker->gain = switchedOff->gain = 0.5f;
    const int hop = steady->hopFloats;
    const int ov = steady->overlap;
    const int delay = 2 * steady->fftSize;
    const std::vector<float> input = Noise(static_cast<std::size_t>(10 * hop), 9u);
    const int toggle = 5 * hop + 100; // mid-block
    std::vector<float> a(input.size()), b(input.size()), c(input.size());
    for (int t = 0; t < static_cast<int>(input.size()); ++t) {
        steady->PushSampleGated(input[t], true);
        // Off for a stretch inside one block, on again before its end.
        flicker->PushSampleGated(input[t], !(t >= toggle && t < toggle + 200));
        switchedOff->PushSampleGated(input[t], t < toggle);
        steady->PullSample(a[t], false);
        flicker->PullSample(b[t], false);
        switchedOff->PullSample(c[t], false);
    }
    for (std::size_t t = 0; t < a.size(); ++t) {
        ASSERT_EQ(a[t], b[t]) << "float " << t;
    }
    // The last processed block ends at input float 6*hop - 2*ov; from there on the bypass
    // passes the input at full level with the same delay.
    const int handOver = 6 * hop - 2 * ov;
    for (int t = 3 * hop; t < handOver + delay; ++t) {
        ASSERT_EQ(c[t], a[t]) << "float " << t;
    }
    for (int t = handOver + delay; t < static_cast<int>(c.size()); ++t) {
        ASSERT_NEAR(c[t], input[t - delay], 0.05) << "float " << t;
    }
    EXPECT_FALSE(switchedOff->active);
}

TEST(ProcessingObject, ReconfiguringRestartsFromSilence) {
    auto stage = std::make_unique<SpectralGainStage>(9, BlockGeometry::perSample, 0);
    const std::vector<float> input = Noise(8192, 13u);
    Stream(*stage, input, Feed::pushSample);
    stage->ConfigureGeometry(BlockGeometry::perSample, 2);
    const std::vector<float> output = Stream(*stage, input, Feed::pushSample);
    for (int t = 0; t < stage->hopFloats; ++t) {
        ASSERT_EQ(output[t], 0.0f) << "float " << t;
    }
    EXPECT_LT(
        DelayError(output, input, 2 * stage->fftSize, 2 * stage->hopFloats + 2 * stage->fftSize),
        0.1);
}

// ---- the dry path ----

TEST(ProcessingObject, DryPathBelongsToTheSameMoment) {
    auto perFloat = std::make_unique<SpectralGainStage>(9, BlockGeometry::perSample, 0);
    auto difference = std::make_unique<SpectralGainStage>(9, BlockGeometry::perSample, 0);
    const std::vector<float> input = Noise(16 * 1024, 17u);
    double worstPair = 0.0;
    double worstDifference = 0.0;
    for (std::size_t t = 0; t < input.size(); ++t) {
        perFloat->PushSampleGated(input[t], true);
        float x = input[t];
        float dry = 0.0f;
        perFloat->PullSampleAndDry(x, dry);
        const float expectedDry = t >= 1024 ? input[t - 1024] : 0.0f;
        ASSERT_EQ(dry, expectedDry) << "float " << t;
        // Dry is the input of exactly one latency ago from the very first float, and the
        // processed value belongs to the same moment.
        if (t >= static_cast<std::size_t>(perFloat->hopFloats + 1024)) {
            worstPair = std::max(worstPair, std::fabs(double{x} - dry));
        }

        difference->PushSampleGated(input[t], true);
        float removed = input[t];
        difference->PullSample(removed, true);
        if (t >= static_cast<std::size_t>(difference->hopFloats + 1024)) {
            worstDifference = std::max(worstDifference, std::fabs(double{removed}));
        }
    }
    EXPECT_LT(worstPair, 0.1);
    EXPECT_LT(worstDifference, 0.1);

    auto chunked = std::make_unique<SpectralGainStage>(9, BlockGeometry::chunked, 0);
    const int delay = chunked->latencyFloats;
    double worstChunk = 0.0;
    for (std::size_t c = 0; c + 64 <= input.size(); c += 64) {
        chunked->PushChunk(&input[c]);
        std::vector<float> dry(64, -1.0f);
        std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(c),
                                 input.begin() + static_cast<std::ptrdiff_t>(c + 64));
        float* chunk = block.data();
        chunked->PullChunkAndDry(chunk, dry.data(), true);
        for (int j = 0; j < 64; ++j) {
            const std::size_t t = c + static_cast<std::size_t>(j);
            const float expectedDry =
                t >= static_cast<std::size_t>(delay) ? input[t - delay] : 0.0f;
            ASSERT_EQ(dry[j], expectedDry) << "float " << t;
            worstChunk = std::max(worstChunk, std::fabs(double{chunk[j]}));
        }
    }
    EXPECT_LT(worstChunk, 0.1);
}

// ---- decimation ----

// An upsampler: a zero-order hold at 4 times the rate, analysed every fourth frame and
// rebuilt at full size, comes out as the smooth sine (the hold's images are above the
// reduced Nyquist frequency and are removed). A decimating synthesis turns a smooth sine
// back into held values. DC rides along to exercise the carried means on the coarse grid.
TEST(ProcessingObject, DecimatedAnalysisInterpolates) {
    for (const int log2Size : {10, 12}) {
        auto stage = std::make_unique<SpectralGainStage>(log2Size, BlockGeometry::perSample, 0);
        stage->analysisShift = 2;
        const double frequency = 1.0 / 200.0; // cycles per frame, well inside the low band
        const int frames = 8 * stage->fftSize;
        std::vector<float> held(2 * static_cast<std::size_t>(frames));
        std::vector<double> smooth(held.size());
        for (int p = 0; p < frames; ++p) {
            const double value = 8000.0 * std::sin(2.0 * M_PI * frequency * p);
            const double heldValue = 8000.0 * std::sin(2.0 * M_PI * frequency * (p & ~3));
            smooth[2 * p] = value + 2000.0;
            smooth[2 * p + 1] = -value;
            held[2 * p] = static_cast<float>(heldValue + 2000.0);
            held[2 * p + 1] = static_cast<float>(-heldValue);
        }
        const std::vector<float> output = Stream(*stage, held, Feed::pushSample);
        const int delay = 2 * stage->fftSize;
        double worst = 0.0;
        for (std::size_t t = static_cast<std::size_t>(2 * delay); t < output.size(); ++t) {
            worst = std::max(worst, std::fabs(output[t] - smooth[t - delay]));
        }
        // The sine lies far inside the reduced band, so the interpolation is exact up to
        // float rounding; a misplaced grid or a lost DC would be off by hundreds.
        EXPECT_LT(worst, 0.1) << "N = " << stage->fftSize;
    }
}

TEST(ProcessingObject, DecimatedSynthesisHoldsFrames) {
    auto stage = std::make_unique<SpectralGainStage>(11, BlockGeometry::perSample, 0);
    stage->synthesisShift = 1;
    const double frequency = 1.0 / 300.0;
    const int frames = 8 * stage->fftSize;
    std::vector<float> input(2 * static_cast<std::size_t>(frames));
    for (int p = 0; p < frames; ++p) {
        input[2 * p] = static_cast<float>(6000.0 * std::sin(2.0 * M_PI * frequency * p) + 1000.0);
        input[2 * p + 1] = static_cast<float>(3000.0 * std::cos(2.0 * M_PI * frequency * p));
    }
    const std::vector<float> output = Stream(*stage, input, Feed::pushSample);
    const int delay = 2 * stage->fftSize;
    double worst = 0.0;
    for (std::size_t t = static_cast<std::size_t>(2 * delay); t < output.size(); ++t) {
        const std::size_t frame = t / 2;
        // Each output pair repeats the even frame it stands for.
        ASSERT_EQ(output[t], output[2 * (frame & ~std::size_t{1}) + t % 2]) << "float " << t;
        const std::size_t source =
            2 * ((frame - static_cast<std::size_t>(delay / 2)) & ~std::size_t{1}) + t % 2;
        worst = std::max(worst, std::fabs(double{output[t]} - input[source]));
    }
    // Exact up to float rounding; the DC of 1000 on the left comes back at full level.
    EXPECT_LT(worst, 0.1);
}

} // namespace
} // namespace quorvane
