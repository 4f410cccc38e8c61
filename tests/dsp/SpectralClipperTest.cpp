// The spectral clipper as the chain uses it, in linked pairs: a processed signal limited
// against its reference, measured at the pair's output or on the limited spectrum itself.

#include "dsp/SpectralClipper.h"

#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

constexpr float kRate = 44100.0f;

// Interleaved stereo noise with a different DC per channel, so the carried means take part.
std::vector<float> Noise(std::size_t floats, unsigned seed, float amplitude = 12000.0f) {
    return test::StereoNoise(floats, seed, amplitude, 2000.0f, -900.0f);
}

// Amplitude of the component at `hz` in one channel over frames [from, to), by projection on
// sin and cos. The tests choose whole periods in the span, so other harmonics do not leak in.
double Amplitude(const std::vector<float>& x, int channel, double hz, int from, int to) {
    std::complex<double> sum = 0.0;
    for (int p = from; p < to; ++p) {
        const double phase = 2.0 * M_PI * hz * p / kRate;
        sum += static_cast<double>(x[2 * static_cast<std::size_t>(p) + channel]) *
               std::polar(1.0, -phase);
    }
    return 2.0 * std::abs(sum) / (to - from);
}

// Two clippers of one size, linked as the chain links them.
struct PairRig {
    explicit PairRig(int log2Size)
        : first(std::make_unique<SpectralClipper>(log2Size)),
          second(std::make_unique<SpectralClipper>(log2Size)) {
        pair.first = first.get();
        pair.second = second.get();
        pair.Configure(log2Size, kRate);
        pair.Link();
    }

    // Interleaved processed and reference streams in, the pair's interleaved output out.
    // Also records the largest value that the first object's ring ever hands out.
    std::vector<float> Run(const std::vector<float>& processed,
                           const std::vector<float>& reference) {
        std::vector<float> out(processed.size());
        for (std::size_t i = 0; i < processed.size(); ++i) {
            out[i] = pair.Process(processed[i], reference[i], static_cast<int>(i & 1));
            float silent = 0.0f;
            first->PullSample(silent, false);
            firstObjectPeak = std::max(firstObjectPeak, std::fabs(silent));
        }
        return out;
    }

    std::unique_ptr<SpectralClipper> first;
    std::unique_ptr<SpectralClipper> second;
    ClipperPair pair;
    float firstObjectPeak = 0.0f;
};

// Largest |out[t] - in[t - delay]| over t >= from.
double DelayError(const std::vector<float>& out, const std::vector<float>& in, int delay,
                  std::size_t from) {
    double worst = 0.0;
    for (std::size_t t = from; t < out.size(); ++t) {
        worst =
            std::max(worst, std::fabs(double{out[t]} - in[t - static_cast<std::size_t>(delay)]));
    }
    return worst;
}

// The first block of a gated stream is a bypass block: comparisons start one block and one
// latency later.
std::size_t SettledFrom(const ProcessingObject& stage) {
    return static_cast<std::size_t>(stage.hopFloats + stage.latencyFloats);
}

class ClipperPairSize : public ::testing::TestWithParam<int> {};

// A processed signal equal to its reference has nothing to limit: the pair returns both
// channels, DC included, exactly 2N floats late, and its first object stays silent.
TEST_P(ClipperPairSize, EqualSignalsPassAsAPureDelay) {
    PairRig rig(GetParam());
    const int delay = rig.pair.LatencyFloats();
    ASSERT_EQ(delay, 2 << GetParam());
    const std::vector<float> input = Noise(static_cast<std::size_t>(10 * delay), 3);
    const std::vector<float> out = rig.Run(input, input);
    // Noise of 14000 through two float transforms: a step of the 16-bit scale is 1.
    EXPECT_LT(DelayError(out, input, delay, SettledFrom(*rig.second)), 0.1);
    EXPECT_EQ(rig.firstObjectPeak, 0.0f);
}

// A sine hard-clipped at half its height, limited against the unclipped sine: the odd
// harmonics that the clip made are at least 30 dB down at the output, while the fundamental,
// which the clip made smaller than the reference, keeps its clipped level.
TEST_P(ClipperPairSize, ClipHarmonicsAboveTheReferenceAreRemoved) {
    PairRig rig(GetParam());
    const double f0 = 441.0; // a period of exactly 100 frames
    const int frames = 100 * (40 + (8 << GetParam()) / 100);
    std::vector<float> reference(2 * static_cast<std::size_t>(frames));
    std::vector<float> processed(reference.size());
    for (int p = 0; p < frames; ++p) {
        const double phase = 2.0 * M_PI * f0 * p / kRate;
        reference[2 * p] = static_cast<float>(20000.0 * std::sin(phase));
        reference[2 * p + 1] = static_cast<float>(16000.0 * std::cos(phase));
        processed[2 * p] = std::clamp(reference[2 * p], -10000.0f, 10000.0f);
        processed[2 * p + 1] = std::clamp(reference[2 * p + 1], -8000.0f, 8000.0f);
    }
    const std::vector<float> out = rig.Run(processed, reference);
    const int delayFrames = rig.pair.LatencyFloats() / 2;
    const int from = frames - 3000, to = frames;
    for (int channel = 0; channel < 2; ++channel) {
        const auto in = [&](double hz) {
            return Amplitude(processed, channel, hz, from - delayFrames, to - delayFrames);
        };
        const auto outAt = [&](double hz) { return Amplitude(out, channel, hz, from, to); };
        EXPECT_NEAR(outAt(f0) / in(f0), 1.0, 1e-3) << "channel " << channel;
        for (const int h : {3, 5, 7, 9}) {
            ASSERT_GT(in(h * f0), 100.0) << "the clip makes harmonic " << h;
            EXPECT_LT(20.0 * std::log10(outAt(h * f0) / in(h * f0)), -30.0)
                << "channel " << channel << " harmonic " << h;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ClipperPairSize, ::testing::Values(8, 10, 12),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string("N") += std::to_string(1 << info.param);
                         });

// Without the range-wise limiting the clipper only rebuilds what it analysed: one object on
// its own returns both slots, the linked pair returns the two processed channels.
TEST(SpectralClipper, WithoutRangesItOnlyResynthesizes) {
    const std::vector<float> processed = Noise(8192, 5);
    const std::vector<float> reference = Noise(8192, 6);

    SpectralClipper single(10);
    single.sampleRate = kRate;
    std::vector<float> slots(processed.size());
    for (std::size_t i = 0; i < processed.size(); i += 2) {
        single.PushSampleGated(processed[i], true);
        single.PullSample(slots[i], false);
        single.PushSampleGated(reference[i], true);
        single.PullSample(slots[i + 1], false);
    }
    std::vector<float> bothSlots(processed.size());
    for (std::size_t i = 0; i < processed.size(); i += 2) {
        bothSlots[i] = processed[i];
        bothSlots[i + 1] = reference[i];
    }
    EXPECT_LT(DelayError(slots, bothSlots, single.latencyFloats, SettledFrom(single)), 0.1);

    PairRig rig(10);
    rig.first->rangesOn = false;
    rig.second->rangesOn = false;
    const std::vector<float> out = rig.Run(processed, reference);
    EXPECT_LT(DelayError(out, processed, rig.pair.LatencyFloats(), SettledFrom(*rig.second)), 0.1);
    EXPECT_EQ(rig.firstObjectPeak, 0.0f);
}

// ---- the bin kernels against their plain formulas ----

struct BinKernels : SpectralPairStage {
    using SpectralPairStage::ApplySlotGains;
    using SpectralPairStage::SlotMagnitudes;
};

// The vector kernels do the plain formulas' float operations in the same order, so they must
// agree bit for bit, in the vector body and in the tails (4097: the widest steps and one bin
// left; 4103: the widest steps, one 4-bin step and three bins left).
class SpectralPairKernels : public ::testing::TestWithParam<int> {};

TEST_P(SpectralPairKernels, AgreeWithThePlainFormulasExactly) {
    const int count = GetParam();
    test::NoiseGenerator random(41);
    std::vector<SpectrumFrame> bins(static_cast<std::size_t>(count));
    std::vector<float> leftGain(static_cast<std::size_t>(count)),
        rightGain(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        bins[k] = {random.Symmetric(3e6f), random.Symmetric(3e6f), random.Symmetric(3e6f),
                   random.Symmetric(3e6f)};
        leftGain[k] = std::fabs(random.Symmetric(3e6f)) / 3e6f;
        rightGain[k] = std::fabs(random.Symmetric(3e6f)) / 3e6f;
    }
    bins[7] = {}; // a silent bin measures the floor alone
    std::vector<float> left(static_cast<std::size_t>(count) + 4),
        right(static_cast<std::size_t>(count) + 4);
    BinKernels::SlotMagnitudes(bins.data(), count, left.data(), right.data());
    for (int k = 0; k < count; ++k) {
        const SpectrumFrame& b = bins[k];
        ASSERT_EQ(left[k], std::sqrt(b.leftReal * b.leftReal + b.leftImag * b.leftImag + 1e-9f))
            << k;
        ASSERT_EQ(right[k],
                  std::sqrt(b.rightReal * b.rightReal + b.rightImag * b.rightImag + 1e-9f))
            << k;
    }
    for (const bool bothSlots : {false, true}) {
        std::vector<SpectrumFrame> scaled = bins;
        BinKernels::ApplySlotGains(scaled.data(), count, leftGain.data(),
                                   bothSlots ? rightGain.data() : nullptr);
        for (int k = 0; k < count; ++k) {
            const float r = bothSlots ? rightGain[k] : 1.0f;
            ASSERT_EQ(scaled[k].leftReal, bins[k].leftReal * leftGain[k]) << k;
            ASSERT_EQ(scaled[k].leftImag, bins[k].leftImag * leftGain[k]) << k;
            ASSERT_EQ(scaled[k].rightReal, bins[k].rightReal * r) << k;
            ASSERT_EQ(scaled[k].rightImag, bins[k].rightImag * r) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, SpectralPairKernels, ::testing::Values(4097, 4103));

// ---- the per-range rules, as properties of the limited spectrum ----

// One object that only analyses and limits (a pair's first object), fed (processed,
// reference) pairs until it has limited `blocks` blocks; `check` sees each limited spectrum.
template <class Check>
void LimitBlocks(SpectralClipper& clipper, const std::vector<float>& processed,
                 const std::vector<float>& reference, Check check) {
    clipper.sampleRate = kRate;
    clipper.outputByPartner = true;
    clipper.rangesOn = true;
    const int hop = clipper.hopFloats;
    int filled = 0;
    for (std::size_t i = 0; i < processed.size(); ++i) {
        float x = processed[i];
        clipper.PushSample(x);
        x = reference[i];
        clipper.PushSample(x);
        filled += 2;
        if (filled == hop) {
            filled = 0;
            check(clipper.spectrum.get(), clipper.halfSize);
        }
    }
}

struct ExcessCase {
    std::string name;
    float raise;          // processed = raise * reference ...
    float noise;          // ... + independent noise of this amplitude
    float boundaryFactor; // range ratio up to which excess is kept (0: never)
    float boostLimit;
    double expectedRatio; // |processed| / |reference| per bin after limiting, 0: bound only
    double bound;         // no bin may exceed bound * |reference|
};

class RangeRule : public ::testing::TestWithParam<ExcessCase> {};

TEST_P(RangeRule, NoBinExceedsItsAllowance) {
    const ExcessCase& c = GetParam();
    const std::vector<float> reference = Noise(20000, 11);
    const std::vector<float> extra = Noise(20000, 12, c.noise);
    std::vector<float> processed(reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
        processed[i] = c.raise * reference[i] + (c.noise > 0.0f ? extra[i] : 0.0f);
    }
    // One channel per object: the left channel as processed / reference pairs.
    std::vector<float> ownProcessed, ownReference;
    for (std::size_t i = 0; i < reference.size(); i += 2) {
        ownProcessed.push_back(processed[i]);
        ownReference.push_back(reference[i]);
    }
    SpectralClipper clipper(10);
    clipper.boundaryFactor = c.boundaryFactor;
    clipper.boostLimit = c.boostLimit;
    int blocks = 0;
    double worst = 0.0, lowest = 1e9, highest = 0.0;
    LimitBlocks(clipper, ownProcessed, ownReference, [&](const SpectrumFrame* bins, int half) {
        // The first block starts from silence: its bins are all at the floor.
        if (++blocks < 2) {
            return;
        }
        for (int k = 1; k < half; ++k) {
            const double p = std::hypot(bins[k].leftReal, bins[k].leftImag);
            const double r = std::hypot(bins[k].rightReal, bins[k].rightImag);
            worst = std::max(worst, p / r);
            lowest = std::min(lowest, p / r);
            highest = std::max(highest, p / r);
        }
    });
    ASSERT_GT(blocks, 4);
    EXPECT_LE(worst, c.bound * (1.0 + 1e-5)) << c.name;
    if (c.expectedRatio > 0.0) {
        EXPECT_NEAR(lowest, c.expectedRatio, 1e-4 * c.expectedRatio) << c.name;
        EXPECT_NEAR(highest, c.expectedRatio, 1e-4 * c.expectedRatio) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, RangeRule,
    ::testing::ValuesIn(std::vector<ExcessCase>{
        // boundaryFactor 0: the plain rule, a raised signal is brought back to its reference
        {"PlainRuleUndoesARaise", 1.6f, 0.0f, 0.0f, 2.0f, 1.0, 1.0},
        {"PlainRuleBoundsNoise", 1.0f, 9000.0f, 0.0f, 2.0f, 0.0, 1.0},
        // a raise within boundaryFactor is a level change of the chain and is kept ...
        {"RaiseWithinTheBoundaryIsKept", 1.6f, 0.0f, 2.0f, 2.0f, 1.6, 3.0},
        // ... up to 1 + boostLimit
        {"KeptRaiseIsCappedByTheBoostLimit", 1.6f, 0.0f, 2.0f, 0.25f, 1.25, 1.25},
        // a range louder than boundaryFactor is clipping products: the plain rule
        {"RaiseBeyondTheBoundaryIsLimited", 2.5f, 0.0f, 2.0f, 2.0f, 1.0, 1.0},
        // whatever the signal, the bound holds
        {"BoundHoldsForUnrelatedNoise", 0.3f, 15000.0f, 4.0f, 1.0f, 0.0, 2.0},
        {"NegativeBoostLimitMeansNoExcess", 1.6f, 0.0f, 2.0f, -1.0f, 1.0, 1.0},
    }),
    test::CaseName());

// The soft knee (rangeMode != 1) only ever takes away, and only from bins that the processing
// raised above their reference (products): there, bins at or above the threshold and the
// protected bass keep what the plain rule leaves them and the quietest bins lose 2^-e. Where
// processed and reference agree nothing changes, so a clean tone passes whole instead of
// getting a different skirt in every block (lines at the block rate beside it).
TEST(SpectralClipper, SoftKneeAttenuatesOnlyQuietProductsAboveTheBass) {
    // A strong sine sets the threshold. The processed signal is twice the reference plus quiet
    // noise, the products between the partials: every bin holds products.
    std::vector<float> sine(16384);
    std::vector<float> processed(16384);
    test::NoiseGenerator random(21);
    for (int p = 0; p < 16384; ++p) {
        const auto i = static_cast<std::size_t>(p);
        sine[i] = static_cast<float>(12500.0 * std::sin(2.0 * M_PI * 2000.0 * p / kRate));
        processed[i] = 2.0f * sine[i] + random.Symmetric(40.0f);
    }
    std::vector<std::vector<SpectrumFrame>> plain, knee, clean;
    const auto record = [](std::vector<std::vector<SpectrumFrame>>& into) {
        return
            [&into](const SpectrumFrame* bins, int half) { into.emplace_back(bins, bins + half); };
    };
    SpectralClipper plainClipper(10);
    LimitBlocks(plainClipper, processed, sine, record(plain));
    SpectralClipper kneeClipper(10);
    kneeClipper.rangeMode = 1.5f;
    LimitBlocks(kneeClipper, processed, sine, record(knee));
    SpectralClipper cleanClipper(10);
    cleanClipper.rangeMode = 1.5f;
    LimitBlocks(cleanClipper, processed, processed, record(clean));
    ASSERT_EQ(plain.size(), knee.size());
    const float threshold = kneeClipper.lastThreshold;
    ASSERT_GT(threshold, 15000.0f) << "the sine must set the threshold";

    const int protectedTop = 1024 / 128;
    int quiet = 0;
    for (std::size_t b = 2; b < plain.size(); ++b) {
        for (int k = 0; k < 512; ++k) {
            const double p = std::hypot(plain[b][k].leftReal, plain[b][k].leftImag);
            const double q = std::hypot(knee[b][k].leftReal, knee[b][k].leftImag);
            ASSERT_LE(q, p * (1.0 + 1e-6)) << "block " << b << " bin " << k;
            if (k < protectedTop || p >= threshold) {
                EXPECT_NEAR(q, p, 1e-5 * p + 1e-3) << "block " << b << " bin " << k;
            } else if (p < threshold / 2) {
                // The full knee where the bin is at least twice its reference, less where the
                // noise takes some of the tone's skirt away; never more.
                EXPECT_GE(q / p, std::pow(0.5, 0.5) - 1e-4) << "block " << b << " bin " << k;
                quiet += std::fabs(q / p - std::pow(0.5, 0.5)) < 1e-4 ? 1 : 0;
            }
        }
    }
    EXPECT_GT(quiet, 1000);

    // The same signal as processed and as reference: every bin as it came in.
    int compared = 0;
    for (std::size_t b = 2; b < clean.size(); ++b) {
        for (int k = 0; k < 512; ++k) {
            const double p = std::hypot(clean[b][k].leftReal, clean[b][k].leftImag);
            const double r = std::hypot(clean[b][k].rightReal, clean[b][k].rightImag);
            EXPECT_NEAR(p, r, 1e-4 * r + 1e-3) << "block " << b << " bin " << k;
            ++compared;
        }
    }
    EXPECT_GT(compared, 10000);
}

// topLimitOn: the pair's output has nothing above topFrequency, and what lies well below
// the ramp passes.
TEST(SpectralClipper, EndRampRemovesTheBandAboveTheTopFrequency) {
    PairRig rig(11);
    rig.pair.ForBoth([](SpectralClipper& c) {
        c.topLimitOn = true;
        c.topFrequency = 10000.0f;
    });
    const int frames = 44100;
    std::vector<float> input(2 * static_cast<std::size_t>(frames));
    for (int p = 0; p < frames; ++p) {
        const float low = static_cast<float>(8000.0 * std::sin(2.0 * M_PI * 4410.0 * p / kRate));
        const float high = static_cast<float>(8000.0 * std::sin(2.0 * M_PI * 13230.0 * p / kRate));
        input[2 * p] = low + high;
        input[2 * p + 1] = low - high;
    }
    const std::vector<float> out = rig.Run(input, input);
    for (int channel = 0; channel < 2; ++channel) {
        EXPECT_NEAR(Amplitude(out, channel, 4410.0, frames - 4410, frames) / 8000.0, 1.0, 1e-3);
        EXPECT_LT(Amplitude(out, channel, 13230.0, frames - 4410, frames), 0.5);
    }
}

// The iterative mode clips a too loud stereo signal by itself: in every block no bin rises
// above the unclipped spectrum, and the output's peaks come down most of the way to full
// scale.
TEST(SpectralClipper, IterativeModeClipsWithoutProductsAboveTheUnclippedSpectrum) {
    const std::size_t floats = 65536;
    std::vector<float> input(floats);
    test::NoiseGenerator random(31);
    for (std::size_t i = 0; i < floats; ++i) {
        const double p = static_cast<double>(i / 2);
        input[i] = static_cast<float>(30000.0 * std::sin(2.0 * M_PI * 150.0 * p / kRate)) +
                   random.Gaussian(9000.0f);
    }
    for (const int shift : {0, 1}) {
        // Two objects on the same input: one keeps its limited spectrum for inspection (a
        // pair's first object), the other synthesizes.
        SpectralClipper inspected(11), heard(11);
        for (SpectralClipper* c : {&inspected, &heard}) {
            c->sampleRate = kRate;
            c->iterativeClip = true;
            c->rangesOn = true;
            c->overlapShift = shift; // selects the shorter pass schedule, not the layout
        }
        inspected.outputByPartner = true;
        double worst = 0.0;
        std::vector<float> out(floats);
        for (std::size_t i = 0; i < floats; ++i) {
            float x = input[i];
            const bool completes = inspected.BlockFill() + 1 == inspected.hopFloats;
            inspected.PushSample(x);
            x = input[i];
            heard.PushSample(x);
            out[i] = x;
            if (completes && i > 2u * static_cast<std::size_t>(inspected.hopFloats)) {
                for (int k = 0; k < inspected.halfSize; ++k) {
                    const SpectrumFrame& b = inspected.spectrum[k];
                    const SpectrumFrame& u = inspected.savedSpectrum[k];
                    worst = std::max(worst, std::hypot(b.leftReal, b.leftImag) /
                                                (std::hypot(u.leftReal, u.leftImag) + 1e-3));
                    worst = std::max(worst, std::hypot(b.rightReal, b.rightImag) /
                                                (std::hypot(u.rightReal, u.rightImag) + 1e-3));
                }
            }
        }
        EXPECT_LE(worst, 1.0 + 1e-5) << "shift " << shift;
        const auto peak = [](const std::vector<float>& x, std::size_t from) {
            float m = 0.0f;
            for (std::size_t i = from; i < x.size(); ++i) {
                m = std::max(m, std::fabs(x[i]));
            }
            return m;
        };
        const float inputPeak = peak(input, 0);
        const float outputPeak = peak(out, 4u * static_cast<std::size_t>(heard.hopFloats));
        ASSERT_GT(inputPeak, 50000.0f);
        // Less than a third of the overshoot above full scale is left.
        EXPECT_LT(outputPeak, 32767.0f + (inputPeak - 32767.0f) / 3.0f) << "shift " << shift;
    }
}

} // namespace
} // namespace quorvane
