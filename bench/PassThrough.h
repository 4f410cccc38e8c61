#pragma once

#include "pipeline/Processor.h"

// Every stage off and unity gains: the chain only delays by its block stage. The baseline
// that the benchmarks set the real stages against.
inline void ConfigurePassThrough(quorvane::Processor& p) {
    quorvane::Parameters& a = p.parameters;
    a.preAmplifier = 1.0f;
    a.postAmplifier = 1.0f;
    a.preCompressorEnabled = false;
    a.multibandEnabled = false;
    a.finalLimiterEnabled = false;
    a.outputFilterEnabled = false;
    a.stereoEnabled = false;
}
