#pragma once

#include "pipeline/Processor.h"

// Every stage off and unity gains: the chain only delays by its 64-value block stage. The
// baseline that the benchmarks set the real stages against, and the transparent chain of
// the tests.
namespace quorvane {

inline void ConfigurePassThrough(Processor& p) {
    Parameters& a = p.parameters;
    a.preAmplifier = 1.0f;
    a.postAmplifier = 1.0f;
    a.preCompressorEnabled = false;
    a.multibandEnabled = false;
    a.finalLimiterEnabled = false;
    a.outputFilterEnabled = false;
    a.stereoEnabled = false;
    a.hardLimitOutput = false;
    a.fmEnabled = false;
}

} // namespace quorvane
