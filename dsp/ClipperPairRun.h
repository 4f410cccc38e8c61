#pragma once

#include "dsp/SpectralClipper.h"

namespace quorvane {

// Each value with its reference through a clipper pair, as ClipperPair::Process would take
// them one by one: values[i] (of channel (firstChannel + i) & 1) becomes the pair's output.
// With `drives`, drives[i] is the boundary factor of both objects when value i goes in; it
// matters only to the push that completes a block, and after the run each object keeps the
// factor of its last value. The first object takes all of its channel's values before the
// second one does (its block is complete before the second object needs it, in the same
// frame), in runs short enough for that; between block boundaries both work on straight
// runs of their buffers.
void PairThrough(ClipperPair& pair, float* values, const float* references, const float* drives,
                 int count, int firstChannel);

} // namespace quorvane
