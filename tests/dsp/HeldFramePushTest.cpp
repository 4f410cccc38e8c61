// The held-frame push of the block framework against its reference, the single pushes.

#include "dsp/FftBandPassFilter.h"

#include "support/Noise.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quorvane {
namespace {

// Upsampler set-ups of the transmitter: size, overlap shift, analysis shift, frames held.
struct Upsampler {
    int log2Size;
    int shift;
    int analysisShift;
    int hold;
};

TEST(HeldFramePush, GivesTheSingleFloatPushesBitForBit) {
    for (const Upsampler u :
         {Upsampler{12, 3, 2, 4}, Upsampler{13, 0, 2, 4}, Upsampler{11, 0, 2, 4},
          Upsampler{12, 0, 3, 8}, Upsampler{9, 1, 0, 3}}) {
        std::unique_ptr<FftBandPassFilter> filters[2];
        for (auto& filter : filters) {
            filter = std::make_unique<FftBandPassFilter>();
            filter->sampleRate = 176400.0f;
            filter->upperHz = 20000.0f;
            filter->analysisShift = u.analysisShift;
            filter->overlapShift = u.shift;
            filter->SetFftSize(u.log2Size);
        }
        test::NoiseGenerator random(11u);
        // Enough frames for several blocks of the largest size, so runs cross block ends.
        std::vector<float> held(2 * static_cast<std::size_t>(u.hold));
        for (int frame = 0; frame < 40000; ++frame) {
            const float left = random.Symmetric(30000.0f);
            const float right = random.Symmetric(30000.0f);
            filters[0]->PushHeldFrame(left, right, u.hold, held.data());
            for (int k = 0; k < u.hold; ++k) {
                float l = left;
                float r = right;
                filters[1]->PushSample(l);
                filters[1]->PushSample(r);
                ASSERT_EQ(held[2 * static_cast<std::size_t>(k)], l) << frame << " " << k;
                ASSERT_EQ(held[2 * static_cast<std::size_t>(k) + 1], r) << frame << " " << k;
            }
        }
    }
}

} // namespace
} // namespace quorvane
