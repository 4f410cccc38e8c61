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

// A louder and denser programme in the manner of mastered dance music: a kick on every beat,
// a sub bass line with harmonics, a wide pad of detuned saw waves reaching past 10 kHz,
// off-beat hi-hats and a snare, mixed near full scale with a soft saturation (about -11 dBFS
// RMS, peaks within 1 dB of full scale). Same bytes every run.
std::vector<std::int16_t> MakeDenseProgramme(double seconds, std::uint32_t rate);

// Speech-like programme: voiced syllables (glottal pulses through three vowel formants) with
// fricative onsets, words and phrase pauses, over a noise floor at about -70 dBFS.
std::vector<std::int16_t> MakeSpeechProgramme(double seconds, std::uint32_t rate);

// Orchestral-like programme: a string chord progression in slow swells of 24 s between
// pianissimo and fortissimo (about 30 dB), with timpani at the climaxes; wide dynamics.
std::vector<std::int16_t> MakeOrchestralProgramme(double seconds, std::uint32_t rate);

// Music (MakeProgramme) and speech (MakeSpeechProgramme) in turn, hard cuts every 15 s.
std::vector<std::int16_t> MakeMixedProgramme(double seconds, std::uint32_t rate);

} // namespace quorvane
