#pragma once

#include <cstdint>
#include <vector>

// A deterministic, music-like stereo test programme: a chord of tones with slow vibrato, a
// bass line, drum-like transients twice a second and noise bursts every two seconds, mixed
// differently on the two channels. The same bytes every run; used by the demo generator,
// the tests and the benchmarks, so no audio file is ever shipped.

namespace quorvane {

// Interleaved 16-bit values (left, right, ...), `seconds` long at `rate` Hz.
std::vector<std::int16_t> MakeProgramme(double seconds, std::uint32_t rate);

} // namespace quorvane
