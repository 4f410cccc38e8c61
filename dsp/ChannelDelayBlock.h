#pragma once

#include "dsp/ProcessingObject.h"

// The channel-delay stage's object: a pure delay of the block latency (the base block
// processing), plus the switch and amount of the channel delay that the pipeline applies
// per value. Reset clears both. Built with buffersValid true.

namespace quorvane {

class ChannelDelayBlock : public ProcessingObject {
public:
    ChannelDelayBlock() { buffersValid = true; }

    void Reset() override {
        ProcessingObject::Reset();
        delayOn = false;
        delaySeconds = 0.0f;
    }

    // Construction sets the built-in default: switched on with no delay, so the stage stays
    // off and the mono sum of the programme is kept; a settings file may set a delay.
    bool delayOn = true;       // channel delay switched on
    float delaySeconds = 0.0f; // > 0 delays the left channel, < 0 the right one, s
};

} // namespace quorvane
