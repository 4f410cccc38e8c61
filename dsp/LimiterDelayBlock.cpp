/*
 * Construction and Reset both clear active and restart the compressor; Reset leaves buffersValid
 * alone.
 */
#include "dsp/LimiterDelayBlock.h"

namespace quorvane {

LimiterDelayBlock::LimiterDelayBlock() {
    buffersValid = false;
    singleband.Reset();
    active = false;
}

void LimiterDelayBlock::Reset() {
    active = false;
    singleband.Reset();
}

} // namespace quorvane
