#pragma once

#include "dsp/ProcessingObject.h"
#include "dsp/SinglebandCompressor.h"

// Carrier of the per-value singleband compressor state: a pure delay of the block latency
// (the base block processing) holding the compressor, whose starting values construction
// and Reset restore. Built with buffersValid false.

namespace quorvane {

class LimiterDelayBlock : public ProcessingObject {
public:
    LimiterDelayBlock();

    void Reset() override;

    SinglebandCompressor singleband;
};

} // namespace quorvane
