// The spectral restorer pair of the stereo boost's reverb protection: a signal pulled down to
// its reference bin by bin, measured with tones at bin centres.

#include "dsp/SpectralRestorer.h"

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

struct RestorerRig {
    explicit RestorerRig(int log2Size)
        : reference(std::make_unique<SpectralRestorer>(log2Size)),
          restorer(std::make_unique<SpectralRestorer>(log2Size)) {
        reference->sampleRate = kRate;
        restorer->sampleRate = kRate;
        LinkRestorerPair(*reference, *restorer);
    }

    // The block stage's order: reference value first, then the value, then the pull.
    std::vector<float> Run(const std::vector<float>& signal, const std::vector<float>& ref) {
        std::vector<float> out(signal.size());
        for (std::size_t i = 0; i < signal.size(); ++i) {
            reference->PushSampleGated(ref[i], true);
            restorer->PushSampleGated(signal[i], true);
            restorer->PullSample(out[i], false);
            float silent = 0.0f;
            reference->PullSample(silent, false);
            referencePeak = std::max(referencePeak, std::fabs(silent));
        }
        return out;
    }

    std::unique_ptr<SpectralRestorer> reference;
    std::unique_ptr<SpectralRestorer> restorer;
    float referencePeak = 0.0f;
};

// A reference identical to the signal leaves nothing to restore: a pure delay of 2N floats,
// and the reference object hands out only silence.
TEST(SpectralRestorer, IdenticalSpectraPassAsAPureDelay) {
    RestorerRig rig(8);
    const std::vector<float> signal = test::StereoNoise(20000, 4, 15000.0f, 1000.0f, -2500.0f);
    const std::vector<float> out = rig.Run(signal, signal);
    const std::size_t delay = static_cast<std::size_t>(rig.restorer->latencyFloats);
    ASSERT_EQ(delay, 512u);
    double worst = 0.0;
    for (std::size_t t = delay + static_cast<std::size_t>(rig.restorer->hopFloats); t < out.size();
         ++t) {
        worst = std::max(worst, std::fabs(double{out[t]} - signal[t - delay]));
    }
    EXPECT_LT(worst, 0.1); // a step of the 16-bit scale is 1
    EXPECT_EQ(rig.referencePeak, 0.0f);
}

struct ToneCase {
    std::string name;
    int bin;         // tone at the centre of this bin of the 256-point transform
    float boosted;   // amplitude of the tone in the restored signal
    float reference; // amplitude of the tone in the reference
    double expected; // output / input amplitude, from g = min(1, max(ratio, floor))
    double tolerance;
};

class ToneRestoration : public ::testing::TestWithParam<ToneCase> {};

// A boosted stereo tone against a quieter reference; the tone's energy spreads over its bin
// and the two neighbours through the analysis window, whose floors differ by about 0.02
// (1/46 per bin), so the measured gain lies within a few hundredths of the centre bin's.
TEST_P(ToneRestoration, BoostedBinComesBackNoFurtherThanItsFloor) {
    const ToneCase& c = GetParam();
    RestorerRig rig(8);
    const double hz = c.bin * double{kRate} / 256.0;
    const int frames = 256 * 64;
    std::vector<float> signal(2 * static_cast<std::size_t>(frames));
    std::vector<float> reference(signal.size());
    for (int p = 0; p < frames; ++p) {
        const double phase = 2.0 * M_PI * hz * p / kRate;
        signal[2 * p] = static_cast<float>(c.boosted * std::sin(phase));
        signal[2 * p + 1] = static_cast<float>(c.boosted * std::sin(phase + 0.7));
        reference[2 * p] = static_cast<float>(c.reference * std::sin(phase));
        reference[2 * p + 1] = static_cast<float>(c.reference * std::sin(phase + 0.7));
    }
    const std::vector<float> out = rig.Run(signal, reference);
    for (int channel = 0; channel < 2; ++channel) {
        std::complex<double> sum = 0.0;
        const int from = frames - 256 * 16;
        for (int p = from; p < frames; ++p) {
            sum += static_cast<double>(out[2 * static_cast<std::size_t>(p) + channel]) *
                   std::polar(1.0, -2.0 * M_PI * hz * p / kRate);
        }
        const double amplitude = 2.0 * std::abs(sum) / (frames - from);
        EXPECT_NEAR(amplitude / c.boosted, c.expected, c.tolerance)
            << c.name << " channel " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bins, ToneRestoration,
    ::testing::ValuesIn(std::vector<ToneCase>{
        // from 8000 Hz up nothing changes: floor 52 * 44100 / (8000 * 256) = 1.12
        {"NineKilohertzIsNeverChanged", 52, 8000.0f, 1000.0f, 1.0, 1e-3},
        // near 4000 Hz the floor is 23 * 44100 / (8000 * 256) = 0.495
        {"FourKilohertzIsCutToAboutHalf", 23, 8000.0f, 1000.0f, 0.495, 0.03},
        // at 2 kHz the floor is 0.258; the reference at 1/8 lies below it
        {"TwoKilohertzStopsAtItsFloor", 12, 8000.0f, 1000.0f, 0.258, 0.03},
        // a reference above the floor is reached exactly
        {"ReferenceAboveTheFloorIsReached", 23, 8000.0f, 6000.0f, 0.75, 0.01},
        // the lowest bins are spared by 1 - 0.1 k: 0.8 at bin 2
        {"BassBinIsSparedByTheLowRamp", 2, 8000.0f, 1000.0f, 0.8, 0.03},
        // a reference louder than the signal never raises it
        {"QuieterSignalIsNeverRaised", 23, 1000.0f, 8000.0f, 1.0, 1e-3},
    }),
    test::CaseName());

} // namespace
} // namespace quorvane
