#pragma once

#include "dsp/FftBandPassFilter.h"
#include "dsp/SpectralClipper.h"

// A stage that comes back on must start from silence. Marking its objects' buffers invalid
// zeroes them only when their next block completes; until then their output rings and dry
// lines would still hand out the audio of the moment the stage stopped. Restarting the stream
// (the geometry is kept) empties them at once. For the refresh path, not per value.

namespace quorvane {

inline void RestartStream(FftBandPassFilter& filter) {
    filter.ConfigureBlocks(filter.overlapShift, filter.lowLatencyMode);
}

inline void RestartStream(ClipperPair& pair) {
    pair.ForBoth([](SpectralClipper& clipper) { clipper.ConfigureBlocks(clipper.overlapShift); });
}

} // namespace quorvane
