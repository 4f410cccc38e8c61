// The stereo image processor at the chain's size (N = 1024, chunked): azimuth correction of
// delayed channels and the image steps, measured on tones and noise at its output.

#include "dsp/StereoImageProcessor.h"
#include "dsp/StereoImageKernels.h"

#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

constexpr float kRate = 44100.0f;

constexpr double kPi = std::numbers::pi;

std::unique_ptr<StereoImageProcessor> MakeImage() {
    auto image = std::make_unique<StereoImageProcessor>();
    image->sampleRate = kRate;
    image->SetFftSize(10);
    return image;
}

// Chunks through the object as the block stage does; `onBlock` runs after every processed
// block.
std::vector<float> Stream(StereoImageProcessor& image, const std::vector<float>& input,
                          const std::function<void()>& onBlock = {}) {
    std::vector<float> out(input.size());
    for (std::size_t c = 0; c + 64 <= input.size(); c += 64) {
        image.PushChunk(&input[c]);
        if (image.BlockFill() == 0 && onBlock) {
            onBlock();
        }
        float* chunk = nullptr;
        image.PullChunk(chunk, false);
        std::copy(chunk, chunk + 64, out.begin() + static_cast<std::ptrdiff_t>(c));
    }
    return out;
}

// Interleaved noise; `right` builds the right channel from the left one's frames.
std::vector<float> StereoNoise(int frames, unsigned seed,
                               const std::function<float(const std::vector<float>&, int)>& right) {
    const std::vector<float> left =
        test::UniformNoise(static_cast<std::size_t>(frames), seed, 12000.0f);
    std::vector<float> out(2 * left.size());
    for (int p = 0; p < frames; ++p) {
        out[2 * static_cast<std::size_t>(p)] = left[static_cast<std::size_t>(p)];
        out[2 * static_cast<std::size_t>(p) + 1] = right(left, p);
    }
    return out;
}

std::vector<float> IndependentNoise(int frames, unsigned seed) {
    test::NoiseGenerator random(seed + 100);
    return StereoNoise(frames, seed, [&](const std::vector<float>&, int) {
        return random.Symmetric(9000.0f) + 700.0f; // and a DC of its own
    });
}

// Largest |out[t] - expected(t - delay)| from t = from on.
double DelayError(const std::vector<float>& out, const std::vector<float>& expected, int delay,
                  std::size_t from) {
    double worst = 0.0;
    for (std::size_t t = from; t < out.size(); ++t) {
        worst = std::max(worst,
                         std::fabs(double{out[t]} - expected[t - static_cast<std::size_t>(delay)]));
    }
    return worst;
}

// Complex amplitude of the component at hz in one channel over frames [from, to).
std::complex<double> Component(const std::vector<float>& x, int channel, double hz, int from,
                               int to) {
    std::complex<double> sum = 0.0;
    for (int p = from; p < to; ++p) {
        sum += static_cast<double>(x[2 * static_cast<std::size_t>(p) + channel]) *
               std::polar(1.0, -2.0 * kPi * hz * p / kRate);
    }
    return 2.0 * sum / static_cast<double>(to - from);
}

double BinHz(int bin) {
    return bin * double{kRate} / 1024.0;
}

// ---- neutral settings ----

struct NeutralCase {
    std::string name;
    std::function<void(StereoImageProcessor&)> set;
    double tolerance;
};

class NeutralImage : public ::testing::TestWithParam<NeutralCase> {};

// Settings that change nothing make the object a delay of latencyFloats, DC included.
TEST_P(NeutralImage, IsAPureDelay) {
    const NeutralCase& c = GetParam();
    auto image = MakeImage();
    c.set(*image);
    ASSERT_EQ(image->latencyFloats, 1984);
    const std::vector<float> input = IndependentNoise(40000, 1);
    const std::vector<float> out = Stream(*image, input);
    EXPECT_LE(DelayError(out, input, image->latencyFloats,
                         static_cast<std::size_t>(image->latencyFloats)),
              c.tolerance)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NeutralImage,
    ::testing::ValuesIn(std::vector<NeutralCase>{
        {"Defaults", [](StereoImageProcessor&) {}, 1e-3},
        {"AzimuthWithoutLimit",
         [](StereoImageProcessor& s) {
             s.azimuthSpeed = 40.0f;
             s.imageOn = false;
         },
         1e-3},
        // An instance that only corrects the azimuth leaves the image settings alone.
        {"ImageSettingsOfAnAzimuthOnlyInstance",
         [](StereoImageProcessor& s) {
             s.imageOn = false;
             s.widthAmplifier = 2.0f;
             s.monoStereo = -1.0f;
             s.extraPhase = 0.5f;
             s.phaseAmplifier = 3.0f;
         },
         1e-3},
        // Steps switched on whose settings are neutral run the transforms: float rounding
        // and the last few per mille of the edge fade stay below one step of the scale.
        {"NeutralStepsThroughTheTransforms",
         [](StereoImageProcessor& s) {
             s.widthAmplifier = 1.0f;
             s.monoStereo = 0.0f;
             s.extraPhase = 0.0f;
             s.phaseAmplifier = 1.0f;
             s.maxSeparation = 0.5f; // forces the phase step to run
         },
         1.0},
    }),
    test::CaseName());

// An extra phase of one half turn inverts the right channel's polarity in every bin and in
// its DC, and leaves the left channel alone.
TEST(StereoImageProcessor, ExtraPhaseOfOneInvertsTheRightChannel) {
    auto image = MakeImage();
    image->extraPhase = 1.0f;
    const std::vector<float> input = IndependentNoise(40000, 9);
    std::vector<float> expected = input;
    for (std::size_t i = 1; i < expected.size(); i += 2) {
        expected[i] = -expected[i];
    }
    const std::vector<float> out = Stream(*image, input);
    EXPECT_LE(DelayError(out, expected, image->latencyFloats,
                         static_cast<std::size_t>(image->latencyFloats + image->hopFloats)),
              1.0);
}

// Identical channels: q = 1 and d = 0, so a strong phase amplifier and width change nothing,
// and the azimuth search detects exactly slope 0.
TEST(StereoImageProcessor, IdenticalChannelsPassUnchangedAndDetectSlopeZero) {
    auto image = MakeImage();
    image->phaseAmplifier = 2.5f;
    image->widthAmplifier = 1.8f;
    image->maxAngle = 0.6f;
    image->maxSeparation = 0.3f;
    image->azimuthLimit = 60.0f;
    image->azimuthSpeed = 30.0f;
    const std::vector<float> input =
        StereoNoise(40000, 2, [](const std::vector<float>& left, int p) {
            return left[static_cast<std::size_t>(p)];
        });
    int blocks = 0;
    const std::vector<float> out = Stream(*image, input, [&] {
        if (++blocks > 2) {
            EXPECT_TRUE(image->azimuthValid) << "block " << blocks;
            EXPECT_EQ(image->azimuthDetected, 0.0f) << "block " << blocks;
            EXPECT_EQ(image->phaseSpreadBefore, 0.0f);
            EXPECT_EQ(image->levelDifferenceBefore, 0.0f);
        }
    });
    EXPECT_EQ(image->azimuthApplied, 0.0f);
    EXPECT_LE(DelayError(out, input, image->latencyFloats, 4096), 1.0);
}

// ---- azimuth correction ----

struct OffsetCase {
    std::string name;
    int delay;   // frames by which the right channel lags the left one
    float limit; // "AZIMUTH limit"
    float speed; // "AZIMUTH change speed"
};

double OffsetSlope(int delay) {
    return 2.0 * kPi * delay / 1024.0;
}

class AzimuthOffset : public ::testing::TestWithParam<OffsetCase> {};

// A right channel delayed by a few frames: the applied slope moves towards 2 pi d / N by at
// most the speed's step per block, never beyond the limit, and ends at the offset to within
// one search step. An offset beyond the limit lies outside the search, and the slope stays
// within the limit.
TEST_P(AzimuthOffset, IsCorrectedWithinSpeedAndLimit) {
    const OffsetCase& c = GetParam();
    auto image = MakeImage();
    image->imageOn = false;
    image->azimuthLimit = c.limit;
    image->azimuthSpeed = c.speed;
    const std::vector<float> input =
        StereoNoise(60000, 3, [&](const std::vector<float>& left, int p) {
            const int source = p - c.delay; // a negative delay reads ahead
            return source >= 0 && source < static_cast<int>(left.size())
                       ? left[static_cast<std::size_t>(source)]
                       : 0.0f;
        });
    const double scale = kRate / (47600.0 * 1024.0);
    const double maxStep = c.speed * scale;
    const double limit = c.limit * scale;
    const double decay = 1.0 - c.speed / 512.0;
    const bool reachable = std::fabs(OffsetSlope(c.delay)) < limit;
    const double target = reachable ? OffsetSlope(c.delay) : 0.0;
    double previous = 0.0;
    int blocks = 0, reachedAt = -1;
    Stream(*image, input, [&] {
        ++blocks;
        const double applied = image->azimuthApplied;
        EXPECT_LE(std::fabs(applied - previous * decay), maxStep * (1.0 + 1e-5)) << blocks;
        EXPECT_LE(std::fabs(applied), limit * (1.0 + 1e-6)) << blocks;
        if (reachedAt < 0 && std::fabs(applied - target) <= image->AzimuthSearchStep()) {
            reachedAt = blocks;
        }
        previous = applied;
    });
    if (!reachable) {
        return; // the bound above is all an offset outside the search can promise
    }
    ASSERT_GT(reachedAt, 0) << c.name << ": never reached " << target;
    // The fastest the speed allows, plus the first block that has no history yet.
    const int fastest = static_cast<int>(std::ceil(std::fabs(target) / maxStep));
    EXPECT_LE(reachedAt, fastest + 3) << c.name;
    EXPECT_NEAR(image->azimuthApplied, target, image->AzimuthSearchStep()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Offsets, AzimuthOffset,
                         ::testing::ValuesIn(std::vector<OffsetCase>{
                             {"OneFrame", 1, 60.0f, 20.0f},
                             {"TwoFrames", 2, 60.0f, 20.0f},
                             {"ThreeFrames", 3, 60.0f, 20.0f},
                             {"FourFrames", 4, 60.0f, 20.0f},
                             {"FiveFrames", 5, 60.0f, 20.0f},
                             {"FiveFramesSlowly", 5, 60.0f, 2.0f},
                             {"FiveFramesBeyondTheLimit", 5, 20.0f, 20.0f},
                             {"LeftChannelLate", -3, 60.0f, 20.0f},
                         }),
                         test::CaseName());

// Once aligned, the left channel is delayed by the offset: both output channels carry the
// same signal.
TEST(StereoImageProcessor, AlignedChannelsCoincide) {
    auto image = MakeImage();
    image->imageOn = false;
    image->azimuthLimit = 60.0f;
    image->azimuthSpeed = 20.0f;
    const std::vector<float> input =
        StereoNoise(60000, 4, [](const std::vector<float>& left, int p) {
            return p >= 2 ? left[static_cast<std::size_t>(p - 2)] : 0.0f;
        });
    const std::vector<float> out = Stream(*image, input);
    double difference = 0.0, power = 0.0;
    for (std::size_t p = 40000; p < 60000; ++p) {
        const double l = out[2 * p], r = out[2 * p + 1];
        difference += (l - r) * (l - r);
        power += r * r;
    }
    // Before: two frames of offset leave the difference about as loud as the signal.
    EXPECT_LT(10.0 * std::log10(difference / power), -20.0);
}

// Inputs that would stall or poison the search: a silent channel gives a flat cost (nothing
// detected, nothing refined), a huge limit is held to pi/2 per bin, odd speeds are bounded.
struct DegenerateCase {
    std::string name;
    float limit;
    float speed;
    bool rightSilent;
    bool detects;
};

class AzimuthDegenerate : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(AzimuthDegenerate, StaysFiniteAndBounded) {
    const DegenerateCase& c = GetParam();
    auto image = MakeImage();
    image->imageOn = false;
    image->azimuthLimit = c.limit;
    image->azimuthSpeed = c.speed;
    const std::vector<float> input =
        StereoNoise(30000, 5, [&](const std::vector<float>& left, int p) {
            return c.rightSilent || p < 3 ? 0.0f : left[static_cast<std::size_t>(p - 3)];
        });
    bool everDetected = false;
    const std::vector<float> out = Stream(*image, input, [&] {
        everDetected = everDetected || image->azimuthValid;
        ASSERT_TRUE(std::isfinite(image->azimuthApplied));
        EXPECT_LE(image->azimuthMax, 0.5f * std::numbers::pi_v<float>);
        EXPECT_LE(std::fabs(image->azimuthApplied), image->azimuthMax);
    });
    EXPECT_EQ(everDetected, c.detects) << c.name;
    for (const float x : out) {
        ASSERT_TRUE(std::isfinite(x)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, AzimuthDegenerate,
                         ::testing::ValuesIn(std::vector<DegenerateCase>{
                             {"SilentRightChannel", 60.0f, 20.0f, true, false},
                             {"HugeLimit", 1e30f, 20.0f, false, true},
                             {"NegativeSpeed", 60.0f, -5.0f, false, true},
                             {"SpeedBeyondTheDecay", 60.0f, 5000.0f, false, true},
                         }),
                         test::CaseName());

// The refinement interpolates only inside a true minimum; a chosen candidate lying on a
// slope or a plateau keeps its own value (the weights there can cancel to 0 / 0).
TEST(StereoImageProcessor, RefinementNeedsATrueMinimum) {
    const float step = 0.0015f;
    EXPECT_EQ(StereoImageProcessor::RefineSlope(0.01f, step, 3.0f, 1.0f, 3.0f), 0.01f);
    EXPECT_NEAR(StereoImageProcessor::RefineSlope(0.01f, step, 5.0f, 1.0f, 3.0f),
                0.01f + step * (4.0f / 6.0f * 2.0f - 1.0f), 1e-7f);
    for (const auto& [below, above] : {std::pair{2.0f, 0.0f}, std::pair{1.0f, 1.0f},
                                       std::pair{0.0f, 2.0f}, std::pair{1.0f, 3.0f}}) {
        const float refined = StereoImageProcessor::RefineSlope(0.01f, step, below, 1.0f, above);
        EXPECT_EQ(refined, 0.01f) << below << " " << above;
    }
}

// ---- the vector kernel of the image steps against its reference ----

struct KernelCase {
    std::string name;
    ImageSteps steps;
};

class ImageKernel : public ::testing::TestWithParam<KernelCase> {};

// Random bins with the awkward ones mixed in (silent, one channel silent, opposite channels,
// identical channels), an odd count for the tail: the vector kernel's bins and measure terms
// equal the reference's bit for bit.
TEST_P(ImageKernel, AgreesWithTheReferenceExactly) {
    const ImageSteps& steps = GetParam().steps;
    constexpr int kCount = 1023;
    test::NoiseGenerator random(51);
    std::vector<SpectrumFrame> bins(kCount);
    std::vector<float> amplification(kCount);
    for (int k = 0; k < kCount; ++k) {
        SpectrumFrame& b = bins[static_cast<std::size_t>(k)];
        b = {random.Symmetric(2e5f), random.Symmetric(2e5f), random.Symmetric(2e5f),
             random.Symmetric(2e5f)};
        switch (k % 9) {
        case 1:
            b = {};
            break;
        case 3:
            b.rightReal = b.rightImag = 0.0f;
            break;
        case 5:
            b.rightReal = -b.leftReal;
            b.rightImag = -b.leftImag;
            break;
        case 7:
            b.rightReal = b.leftReal;
            b.rightImag = b.leftImag;
            break;
        default:
            break;
        }
        amplification[static_cast<std::size_t>(k)] = 0.3f + 0.002f * static_cast<float>(k);
    }
    std::vector<SpectrumFrame> vector = bins, reference = bins;
    std::vector<std::vector<float>> vectorTerms(5, std::vector<float>(kCount, -1.0f));
    std::vector<std::vector<float>> referenceTerms = vectorTerms;
    const auto termsOf = [](std::vector<std::vector<float>>& t) {
        return ImageTerms{t[0].data(), t[1].data(), t[2].data(), t[3].data(), t[4].data()};
    };
    ShapeImageBins(vector.data(), 1, kCount, amplification.data(), steps, termsOf(vectorTerms));
    ShapeImageBinsReference(reference.data(), 1, kCount, amplification.data(), steps,
                            termsOf(referenceTerms));
    for (int k = 0; k < kCount; ++k) {
        const SpectrumFrame& v = vector[static_cast<std::size_t>(k)];
        const SpectrumFrame& r = reference[static_cast<std::size_t>(k)];
        ASSERT_EQ(v.leftReal, r.leftReal) << "bin " << k;
        ASSERT_EQ(v.leftImag, r.leftImag) << "bin " << k;
        ASSERT_EQ(v.rightReal, r.rightReal) << "bin " << k;
        ASSERT_EQ(v.rightImag, r.rightImag) << "bin " << k;
        ASSERT_TRUE(std::isfinite(v.leftReal) && std::isfinite(v.rightImag)) << "bin " << k;
        for (std::size_t t = 0; t < 5; ++t) {
            ASSERT_EQ(vectorTerms[t][static_cast<std::size_t>(k)],
                      referenceTerms[t][static_cast<std::size_t>(k)])
                << "term " << t << " bin " << k;
        }
    }
}

ImageSteps AllSteps(float width, float monoStereo, float maxAngle) {
    ImageSteps s;
    s.phase = s.width = s.extraPhase = s.monoStereo = true;
    s.separationGain = 0.8f;
    s.maxAngle = maxAngle;
    s.widthFactor = width;
    s.rotationCos = std::cos(0.3f);
    s.rotationSin = -std::sin(0.3f);
    s.monoStereoValue = monoStereo;
    return s;
}

INSTANTIATE_TEST_SUITE_P(Steps, ImageKernel,
                         ::testing::ValuesIn(std::vector<KernelCase>{
                             {"NoStep", ImageSteps{}},
                             {"AllWiderTowardsStereo", AllSteps(1.7f, 0.4f, 0.6f)},
                             {"AllNarrowerTowardsMono", AllSteps(0.4f, -0.7f, 1.0f)},
                             {"MaxAngleCollapsesToTheMid", AllSteps(1.0f, -1.0f, 0.0005f)},
                             {"WidthZero", AllSteps(0.0f, 1.0f, 0.9f)},
                         }),
                         test::CaseName());

// Eight candidates at a time, each summed in the reference's order: equal bit for bit, over
// the widest search (a quarter turn per bin) and counts that are no multiple of 8.
TEST(StereoImageProcessor, SearchCostKernelAgreesWithTheReferenceExactly) {
    constexpr int kBins = 133;
    test::NoiseGenerator random(61);
    std::vector<float> phases(kBins), weights(kBins);
    for (int k = 0; k < kBins; ++k) {
        phases[static_cast<std::size_t>(k)] = random.Symmetric(1.5707f);
        weights[static_cast<std::size_t>(k)] = random.Uniform(0.0f, 5e5f);
    }
    for (const auto& [step, half] : {std::pair{0.0015f, 1049}, std::pair{0.00225f, 26}}) {
        const int count = 2 * half + 1;
        std::vector<float> vector(static_cast<std::size_t>(count) + 8),
            reference(static_cast<std::size_t>(count));
        AzimuthSearchCosts(phases.data(), weights.data(), kBins, step, half, count, vector.data());
        AzimuthSearchCostsReference(phases.data(), weights.data(), kBins, step, half, count,
                                    reference.data());
        for (int j = 0; j < count; ++j) {
            ASSERT_EQ(vector[static_cast<std::size_t>(j)], reference[static_cast<std::size_t>(j)])
                << "candidate " << j << " of " << count;
        }
    }
}

// ---- image steps on tones ----

struct ToneCase {
    std::string name;
    std::function<void(StereoImageProcessor&)> set;
    int bin;                      // the tone sits at the centre of this bin
    double left, right;           // input amplitudes
    double phase;                 // right's phase against left's, degrees
    double dcLeft, dcRight;       // input DC
    double outLeft, outRight;     // expected output amplitudes, from the step's formula
    double outPhase;              // expected output phase difference, degrees
    double outDcLeft, outDcRight; // expected output DC
    // A tone in the lowest bins leaks into the neighbours, which the centre-bass ramp treats
    // differently: its phase and its frames' DC balance are off by a little more.
    double phaseTolerance = 0.5; // degrees
    double dcTolerance = 2.0;
};

class ImageStep : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ImageStep, ShapesTheToneAsItsFormulaSays) {
    const ToneCase& c = GetParam();
    auto image = MakeImage();
    c.set(*image);
    const int frames = 40 * 1024;
    const double hz = BinHz(c.bin);
    std::vector<float> input(2 * static_cast<std::size_t>(frames));
    for (int p = 0; p < frames; ++p) {
        const double phase = 2.0 * kPi * hz * p / kRate;
        input[2 * p] = static_cast<float>(c.left * std::sin(phase) + c.dcLeft);
        input[2 * p + 1] =
            static_cast<float>(c.right * std::sin(phase + c.phase * kPi / 180.0) + c.dcRight);
    }
    const std::vector<float> out = Stream(*image, input);
    const int from = frames - 16 * 1024;
    const std::complex<double> l = Component(out, 0, hz, from, frames);
    const std::complex<double> r = Component(out, 1, hz, from, frames);
    // Amplitudes to 0.5 % of the input level; phases to half a degree.
    const double tolerance = 0.005 * std::max(c.left, c.right);
    EXPECT_NEAR(std::abs(l), c.outLeft, tolerance) << c.name;
    EXPECT_NEAR(std::abs(r), c.outRight, tolerance) << c.name;
    if (c.outLeft > tolerance && c.outRight > tolerance) {
        const double difference = std::arg(r / l) * 180.0 / kPi;
        EXPECT_NEAR(difference, c.outPhase, c.phaseTolerance) << c.name;
    }
    double dcLeft = 0.0, dcRight = 0.0;
    for (int p = from; p < frames; ++p) {
        dcLeft += out[2 * static_cast<std::size_t>(p)];
        dcRight += out[2 * static_cast<std::size_t>(p) + 1];
    }
    EXPECT_NEAR(dcLeft / (frames - from), c.outDcLeft, c.dcTolerance) << c.name;
    EXPECT_NEAR(dcRight / (frames - from), c.outDcRight, c.dcTolerance) << c.name;
}

// The phase step at f = 2 turns a channel at angle t from the mid to
// atan2(2 sin t, 2 cos t - 1): 15 degrees become 29.05.
double AmplifiedAngle(double halfDifferenceDegrees, double f) {
    const double t = halfDifferenceDegrees * kPi / 180.0;
    return std::atan2(f * std::sin(t), f * std::cos(t) - (f - 1.0)) * 180.0 / kPi;
}

INSTANTIATE_TEST_SUITE_P(Steps, ImageStep,
                         ::
                             testing::
                                 ValuesIn(
                                     std::vector<ToneCase>{
                                         // mono/stereo -1: equal magnitudes, the smaller one's (the
                                         // DC too, signs kept)
                                         {"MonoOnlyEqualisesMagnitudes",
                                          [](StereoImageProcessor& s) { s.monoStereo = -1.0f; }, 40,
                                          10000.0, 4000.0, 30.0, 300.0, -800.0, 4000.0, 4000.0,
                                          30.0, 300.0, -300.0},
                                         // mono/stereo +1: the common part goes, the smaller
                                         // channel vanishes
                                         {"StereoOnlyRemovesTheSmaller",
                                          [](StereoImageProcessor& s) { s.monoStereo = 1.0f; }, 40,
                                          10000.0, 4000.0, 30.0, 300.0, -800.0, 6000.0, 0.0, 0.0,
                                          0.0, -500.0},
                                         // mono/stereo -0.5: halfway: (|X| - m) / 2 + m
                                         {"HalfwayToMono",
                                          [](StereoImageProcessor& s) { s.monoStereo = -0.5f; }, 40,
                                          10000.0, 4000.0, 30.0, 0.0, 0.0, 7000.0, 4000.0, 30.0,
                                          0.0, 0.0},
                                         // width 2 at d = 1/3: v = ((1 - 2/3) + (1 - (2/3) / 2))
                                         // 2/3 = 2/3
                                         {"WidthTwo",
                                          [](StereoImageProcessor& s) { s.widthAmplifier = 2.0f; },
                                          40, 10000.0, 5000.0, 0.0, 0.0, 0.0, 12500.0, 2500.0, 0.0, 0.0, 0.0},
                                         // width 0.5 at d = 1/3: v = 1/6
                                         {
                                             "WidthHalf",
                                             [](
                                                 StereoImageProcessor&
                                                     s) { s.widthAmplifier = 0.5f; },
                                             40, 10000.0, 5000.0, 0.0,
                                             0.0, 0.0, 8750.0, 6250.0, 0.0, 0.0, 0.0},
                                         // extra phase 1: the right channel's polarity is inverted,
                                         // its DC included
                                         {
                                             "ExtraPhaseOneInvertsTheRight",
                                             [](StereoImageProcessor& s) { s.extraPhase = 1.0f; },
                                             40, 8000.0, 6000.0, 20.0,
                                             250.0, 400.0, 8000.0, 6000.0, -160.0, 250.0, -400.0},
                                         // a quarter turn delays the right channel's phase by 90
                                         // degrees; its DC vanishes
                                         {
                                             "ExtraPhaseHalfTurn",
                                             [](StereoImageProcessor& s) { s.extraPhase = 0.5f; },
                                             40, 8000.0, 6000.0, 0.0,
                                             0.0, 400.0, 8000.0, 6000.0, -90.0, 0.0, 0.0},
                                         // the phase amplifier doubles the mix factor above bin 12
                                         // ...
                                         {"PhaseAmplifierWidensThePhase",
                                          [](StereoImageProcessor& s) {
                                              s.phaseAmplifier = 2.0f;
                                              s.maxSeparation = 1.0f;
                                          },
                                          40, 8000.0, 8000.0, 30.0, 0.0, 0.0, 8000.0, 8000.0,
                                          2.0 * AmplifiedAngle(15.0, 2.0), 0.0, 0.0},
                                         // ... and leaves the bass below bin 7 alone
                                         {"PhaseAmplifierSparesTheBass",
                                          [](StereoImageProcessor& s) {
                                              s.phaseAmplifier = 2.0f;
                                              s.maxSeparation = 1.0f;
                                          },
                                          4, 8000.0, 8000.0, 30.0, 0.0, 0.0, 8000.0, 8000.0, 30.0,
                                          0.0, 0.0},
                                         // centre bass: the channels of the lowest octave take the
                                         // mid's phase
                                         {
                                             "CenterBassCentresTheBass",
                                             [](StereoImageProcessor& s) {
                                                 s.phaseAmplifier = 2.0f;
                                                 s.maxSeparation = 1.0f;
                                                 s.centerBass = true;
                                             },
                                             2, 8000.0, 8000.0, 60.0, 0.0, 0.0, 8000.0, 8000.0, 0.0,
                                             0.0, 0.0, 1.0, 40.0},
                                     }),
                         test::CaseName());

// The self-adjustment holds the phase spread of a wide signal near the maximum separation
// strength: separationGain falls until the level-weighted spread share after the phase step
// lies within a few per cent of it.
TEST(StereoImageProcessor, SeparationGainHoldsTheSpreadAtTheMaximumStrength) {
    auto image = MakeImage();
    image->phaseAmplifier = 1.5f;
    image->maxSeparation = 0.3f;
    const std::vector<float> input = IndependentNoise(200000, 6);
    std::vector<float> shares;
    Stream(*image, input, [&] { shares.push_back(image->phaseSpreadAfter); });
    ASSERT_GT(shares.size(), 300u);
    EXPECT_LT(image->separationGain, 0.9f);
    double mean = 0.0;
    for (std::size_t b = shares.size() - 100; b < shares.size(); ++b) {
        mean += shares[b];
    }
    mean /= 100.0;
    EXPECT_NEAR(mean, 0.3, 0.3 * 0.05);
}

// Digital silence and exactly opposite channels make |M| = 0; at the default maximum angle
// of 180 degrees the factor (1 - maxAngle) q / maxAngle would be 0 times infinity. The image
// must stay finite through them and pass the music that follows.
TEST(StereoImageProcessor, SilenceAndOppositeChannelsStayFinite) {
    auto image = MakeImage();
    image->phaseAmplifier = 2.0f;
    image->maxAngle = 1.0f;
    image->maxSeparation = 0.3f;
    image->widthAmplifier = 1.5f;
    image->azimuthLimit = 60.0f;
    image->azimuthSpeed = 10.0f;
    std::vector<float> input(2 * 20480, 1e-9f); // the chain's denormal guard on silence
    const std::vector<float> opposite =
        StereoNoise(20480, 7, [](const std::vector<float>& l, int p) {
            return -l[static_cast<std::size_t>(p)];
        });
    input.insert(input.end(), opposite.begin(), opposite.end());
    const std::vector<float> music = IndependentNoise(40960, 8);
    input.insert(input.end(), music.begin(), music.end());
    const std::vector<float> out = Stream(*image, input);
    double power = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i])) << "float " << i;
        if (i >= out.size() - 40000) {
            power += double{out[i]} * out[i];
        }
    }
    EXPECT_GT(std::sqrt(power / 40000.0), 3000.0);
    EXPECT_TRUE(std::isfinite(image->separationGain));
}

} // namespace
} // namespace quorvane
