// The thin delay blocks: the channel delay and the singleband compressor's block carry state
// of their own that a reset must restore.

#include "dsp/ChannelDelayBlock.h"
#include "dsp/LimiterDelayBlock.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorvane {
namespace {

TEST(DelayBlocks, ResetRestoresTheStateTheyCarry) {
    auto limiter = std::make_unique<LimiterDelayBlock>();
    EXPECT_FALSE(limiter->buffersValid);          // its first block starts from silence
    limiter->singleband.Compress(60000.0f, true); // pulls the gain down, stops the recovery
    limiter->active = true;
    ASSERT_LT(limiter->singleband.gain, 1.0f);
    limiter->Reset();
    EXPECT_FALSE(limiter->active);
    EXPECT_EQ(limiter->singleband.gain, SinglebandCompressor{}.gain);
    EXPECT_EQ(limiter->singleband.recovery, SinglebandCompressor{}.recovery);
    EXPECT_EQ(limiter->singleband.lastOut, 0.0f);

    auto channelDelay = std::make_unique<ChannelDelayBlock>();
    EXPECT_TRUE(channelDelay->buffersValid);
    channelDelay->delayOn = true;
    channelDelay->delaySeconds = -0.01f;
    channelDelay->Reset();
    EXPECT_FALSE(channelDelay->delayOn);
    EXPECT_EQ(channelDelay->delaySeconds, 0.0f);
}

} // namespace
} // namespace quorvane
