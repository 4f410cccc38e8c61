#pragma once

#include "pipeline/ExtraLoudnessClipper.h"
#include "pipeline/TwoBandLookaheadLimiter.h"

// Plain references of the level stages' window analyses, whose sums the stages run as vector
// lanes: each writes the same state as the stage's own analysis, value by value, with every
// sum taken in the order of its lane (lane k of a four-lane sum takes the entries k, k + 4,
// k + 8 and on), so the two agree bit for bit. The tests hold the stages to them, the
// benchmarks time both. Allocation-free; the caller owns the object.

namespace quorvane {

// ExtraLoudnessClipper::AnalyzeHighBand and AnalyzeMix of channel c.
void AnalyzeHighBandReference(ExtraLoudnessClipper& clipper, int c);
void AnalyzeMixReference(ExtraLoudnessClipper& clipper, int c);

// TwoBandLookaheadLimiter::Analyze: both channels' targets, steps and floors from the window.
void AnalyzeReference(TwoBandLookaheadLimiter& limiter);

} // namespace quorvane
