/*
 * Synthesises test programmes as interleaved 16-bit stereo, one frame at a time, from oscillators,
 * envelopes and a seeded noise generator. Every generator keeps its oscillators, envelopes and
 * noise in local variables, so calls share nothing and the same arguments repeat the same values.
 * In each frame the voices are summed as doubles around full scale 1, then scaled, rounded,
 * limited to the 16-bit range and appended left before right. The mixed programme synthesises
 * nothing itself but switches between two finished ones. The order of the noise draws is part of
 * the result: an added, removed or moved draw changes everything drawn after it.
 */
#include "tools/ProgrammeSignal.h"

#include <cmath>

namespace quorvane {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A 64-bit linear congruential generator that relies on unsigned wrap-around. The fixed seed makes
// every new instance start the same sequence.
struct Noise {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    double Next() { // uniform in [-1, 1)
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The upper 53 bits fit a double exactly; dividing by 2^52 gives [0, 2), and subtracting 1
        // centres the range on zero.
        return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
    }
};

} // namespace

// Tones are computed straight from the time t; only the two envelopes and the noise carry state
// from frame to frame.
std::vector<std::int16_t> MakeProgramme(double seconds, std::uint32_t rate) {
    // The fraction of a frame is cut off: 0.5 s at 44100 Hz gives 22050 frames and so 44100
    // values. Zero seconds gives an empty result.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> values;
    values.reserve(2 * frames);
    Noise noise;
    const double chord[3] = {220.0, 277.18, 329.63};
    const double bassNotes[4] = {55.0, 73.42, 61.74, 82.41};
    // Factor per frame that lets a hit fall to 1/e in 0.06 s, which is 2646 frames at 44100 Hz.
    const double hitDecay = std::exp(-1.0 / (0.06 * rate));
    double hit = 0.0;   // envelope of the current drum hit
    double burst = 0.0; // level of the current noise burst
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double beat = std::fmod(t, 0.5);
        // True for the one frame at or just after each half second. Testing for exactly zero would
        // miss beats at rates where half a second is not a whole number of frames.
        if (beat < 1.0 / rate) {
            hit = 1.0;
        }
        hit *= hitDecay;
        const double bar = std::fmod(t, 2.0);
        // Held at 0.12 for the last-but-one eighth of each two-second bar, then faded by 0.999 per
        // frame, so the length of the tail in seconds depends on the rate.
        burst = bar > 1.5 && bar < 1.75 ? 0.12 : burst * 0.999;
        const double vibrato = 1.0 + 0.003 * std::sin(2.0 * kPi * 5.0 * t);
        const double bass = 0.25 * std::sin(2.0 * kPi * bassNotes[static_cast<int>(t) % 4] * t);
        double left =
            bass + 0.5 * hit * std::sin(2.0 * kPi * 60.0 * beat) + 0.2 * hit * noise.Next();
        double right =
            bass + 0.45 * hit * std::sin(2.0 * kPi * 62.0 * beat) + 0.2 * hit * noise.Next();
        // The weights run in opposite directions, 0.12, 0.09, 0.06 on the left and 0.06, 0.09,
        // 0.12 on the right, where the tones also lie an octave higher and k radians apart.
        for (int k = 0; k < 3; ++k) {
            left += (0.12 - 0.03 * k) * std::sin(2.0 * kPi * chord[k] * vibrato * t);
            right += (0.06 + 0.03 * k) * std::sin(2.0 * kPi * chord[k] * 2.0 * vibrato * t + k);
        }
        left += burst * noise.Next();
        right += burst * noise.Next();
        for (const double v : {left, right}) {
            // The limit must come before the cast, since converting a double outside the 16-bit
            // range is undefined. A sum of 1.3 scales to 33800 and is held at 32767.
            const double scaled = std::fmax(-32768.0, std::fmin(32767.0, std::round(v * 26000.0)));
            values.push_back(static_cast<std::int16_t>(scaled));
        }
    }
    return values;
}

// Kick, bass and snare are computed once per frame and go equally to both channels; the pad and
// the hi-hat are made per channel and give the width.
std::vector<std::int16_t> MakeDenseProgramme(double seconds, std::uint32_t rate) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> values;
    values.reserve(2 * frames);
    Noise noise;
    const double fs = rate;
    const double beatLength = 60.0 / 126.0; // 126 beats per minute
    const double bassNotes[4] = {43.65, 43.65, 51.91, 38.89};
    const double padNotes[4] = {174.61, 207.65, 261.63, 311.13};
    const double detune[3] = {0.996, 1.0, 1.005};
    // Phases in cycles, indexed by channel, note and detuned voice.
    double padPhase[2][4][3] = {};
    double bassPhase = 0.0;
    double kickPhase = 0.0;
    double hatLast[2] = {0.0, 0.0};
    double snareLast = 0.0;
    // A saw wave from a phase in [0, 1): rich in harmonics up to the top of the band.
    const auto saw = [](double phase) { return 2.0 * phase - 1.0; };
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / fs;
        const double inBeat = std::fmod(t, beatLength);
        const int beat = static_cast<int>(t / beatLength);
        const int bar = beat / 4;

        // Kick: a sine sweeping from 110 Hz to 45 Hz with a fast decay.
        const double kickHz = 45.0 + 65.0 * std::exp(-inBeat * 30.0);
        // The frequency sweeps, so the phase has to be accumulated rather than taken from t.
        // Restarting it on the first frame of a beat makes every kick begin at a zero crossing
        // with the same shape.
        kickPhase = inBeat < 1.0 / fs ? 0.0 : kickPhase + kickHz / fs;
        const double kick = 0.9 * std::exp(-inBeat * 7.0) * std::sin(2.0 * kPi * kickPhase);

        // Sub bass with its second and third harmonic, ducked under the kick.
        const double bassHz = bassNotes[bar % 4];
        // Accumulating keeps the wave continuous when the note changes with the bar. Wrapping at 1
        // is inaudible because the harmonics use whole multiples of this phase.
        bassPhase = std::fmod(bassPhase + bassHz / fs, 1.0);
        // The bass drops to 0.3 on the beat and is back at about 0.72 after 0.1 s.
        const double duck = 1.0 - 0.7 * std::exp(-inBeat * 9.0);
        const double bass = duck * (0.45 * std::sin(2.0 * kPi * bassPhase) +
                                    0.15 * std::sin(4.0 * kPi * bassPhase) +
                                    0.08 * std::sin(6.0 * kPi * bassPhase));

        // Off-beat hi-hat (differenced noise: mostly above 5 kHz), snare on beats 2 and 4.
        const double offBeat = std::fmod(t + beatLength / 2.0, beatLength);
        const double hatEnvelope = 0.35 * std::exp(-offBeat * 40.0);
        // Beats count from 0, so the odd ones are the second and fourth of a bar. The noise below
        // is drawn on silent beats too, which keeps its sequence and snareLast running.
        const double snareEnvelope = beat % 2 == 1 ? std::exp(-inBeat * 14.0) : 0.0;
        const double snareNoise = noise.Next();
        const double snare = snareEnvelope * (0.35 * (snareNoise - 0.5 * snareLast) +
                                              0.25 * std::sin(2.0 * kPi * 190.0 * inBeat));
        snareLast = snareNoise;

        double channel[2];
        for (int c = 0; c < 2; ++c) {
            double pad = 0.0;
            for (int n = 0; n < 4; ++n) {
                for (int d = 0; d < 3; ++d) {
                    // The right channel's voices run 0.2 % higher, for instance 174.96 Hz against
                    // 174.61 Hz, so the two pads drift apart in phase.
                    const double hz = padNotes[n] * detune[(d + c) % 3] * (1.0 + 0.002 * c);
                    double& phase = padPhase[c][n][d];
                    phase = std::fmod(phase + hz / fs, 1.0);
                    pad += saw(phase);
                }
            }
            const double hatNoise = noise.Next();
            const double hat = hatEnvelope * (hatNoise - hatLast[c]);
            hatLast[c] = hatNoise;
            // Twelve saws of at most 1 each are summed in the pad, so its share stays within 0.42.
            channel[c] = kick + bass + 0.035 * pad + hat + snare;
        }
        for (const double v : channel) {
            // Soft saturation: dense, with its peaks just below full scale.
            const double shaped = std::tanh(1.6 * v) / std::tanh(1.6);
            // An input of 1 gives 29000, and tanh levels off near 31465 however loud the mix, so
            // the limit here is only a guard before the cast.
            const double scaled =
                std::fmax(-32768.0, std::fmin(32767.0, std::round(shaped * 29000.0)));
            values.push_back(static_cast<std::int16_t>(scaled));
        }
    }
    return values;
}

namespace {

// Two-pole resonator: a formant of the vocal tract at `hz` with bandwidth `width`.
struct Resonator {
    double y1 = 0.0, y2 = 0.0;
    double Step(double x, double hz, double width, double fs) {
        // The pole radius stays below 1 for any positive width, so the filter is stable; a wider
        // band means a smaller radius and a shorter ring. Coefficients are recomputed at each
        // step, so the frequency may change while y1 and y2 carry on.
        const double r = std::exp(-kPi * width / fs);
        const double a1 = 2.0 * r * std::cos(2.0 * kPi * hz / fs);
        const double a2 = -r * r;
        const double y = (1.0 - r) * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Returns a whole number still held as a double, which the caller can then cast to 16 bits without
// overflow.
double Clamp16(double v) {
    return std::fmax(-32768.0, std::fmin(32767.0, std::round(v)));
}

} // namespace

// A small syllable clock drives a source and filter: pulses at the voice pitch excite three
// parallel resonators, and an envelope shapes their sum.
std::vector<std::int16_t> MakeSpeechProgramme(double seconds, std::uint32_t rate) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> values;
    values.reserve(2 * frames);
    Noise noise;
    const double fs = rate;
    // Vowel formants (F1, F2, F3), Hz: a, e, i, o, u.
    const double formants[5][3] = {{730, 1090, 2440},
                                   {530, 1840, 2480},
                                   {270, 2290, 3010},
                                   {570, 840, 2410},
                                   {300, 870, 2240}};
    Resonator tract[3];
    Resonator hiss;
    double glottal = 0.0; // phase of the glottal pulses
    double syllableStart = 0.0;
    double syllableLength = 0.22;
    int syllable = 0;
    bool fricative = false;
    double pauseUntil = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / fs;
        if (t >= syllableStart + syllableLength) {
            // A new syllable; after every few words a phrase pause.
            ++syllable;
            // The start lies 40 ms ahead, so inSyllable is negative until then and the gap carries
            // only the noise floor.
            syllableStart = t + 0.04;
            // Lengths fall between 0.14 and 0.26 s. The next draw exceeds 0.4 for about three
            // syllables in ten, which get a fricative onset.
            syllableLength = 0.14 + 0.12 * (0.5 + 0.5 * noise.Next());
            fricative = noise.Next() > 0.4;
            if (syllable % 9 == 0) {
                pauseUntil = t + 0.35 + 0.3 * (0.5 + 0.5 * noise.Next());
                // Replaces the 40 ms gap with a pause of 0.35 to 0.65 s.
                syllableStart = pauseUntil;
            }
        }
        double voice = 0.0;
        const double inSyllable = t - syllableStart;
        if (inSyllable >= 0.0 && inSyllable < syllableLength) {
            // Intonation falls over a phrase; the envelope rises and decays within the syllable.
            const double f0 =
                150.0 - 30.0 * ((syllable % 9) / 9.0) + 8.0 * std::sin(2.0 * kPi * 3.0 * t);
            glottal += f0 / fs;
            double pulse = 0.0;
            // One single-frame pulse per period, every 294 frames at 150 Hz and 44100 Hz.
            // Subtracting 1 instead of resetting keeps the fraction, so the pitch stays exact on
            // average.
            if (glottal >= 1.0) {
                glottal -= 1.0;
                pulse = 1.0;
            }
            const double x = inSyllable / syllableLength;
            const double envelope = std::sin(kPi * x) * (0.6 + 0.4 * std::sin(kPi * x * 0.5 + 0.3));
            // Multiplying by 7 modulo 5 visits the rows in the order 0, 2, 4, 1, 3, so
            // neighbouring syllables never share a vowel.
            const double* v = formants[(syllable * 7) % 5];
            double tractOut = 0.0;
            for (int k = 0; k < 3; ++k) {
                tractOut += (k == 0 ? 1.0 : 0.5 / k) *
                            tract[k].Step(pulse * 40.0, v[k], 60.0 + 40.0 * k, fs);
            }
            voice = envelope * tractOut;
            if (fricative && x < 0.25) {
                // The hiss fades linearly from full level at the onset to zero at a quarter of the
                // syllable, so it ends without a step.
                voice += 0.25 * (1.0 - 4.0 * x) * hiss.Step(noise.Next(), 5500.0, 2500.0, fs) * 4.0;
            }
        }
        // The room's noise floor at about -70 dBFS.
        const double floor = 0.0003 * noise.Next();
        const double left = Clamp16((voice + floor) * 12000.0);
        // A draw of its own makes the right channel's noise independent of the left's.
        const double right = Clamp16((0.97 * voice + 0.0003 * noise.Next()) * 12000.0);
        values.push_back(static_cast<std::int16_t>(left));
        values.push_back(static_cast<std::int16_t>(right));
    }
    return values;
}

std::vector<std::int16_t> MakeOrchestralProgramme(double seconds, std::uint32_t rate) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> values;
    values.reserve(2 * frames);
    Noise noise;
    const double fs = rate;
    // A slow chord progression for strings (saw-like tones softened by a one-pole low-pass),
    // long swells from pianissimo to fortissimo and a timpani roll at each climax.
    const double chords[4][4] = {{130.81, 196.0, 261.63, 329.63},
                                 {146.83, 220.0, 293.66, 349.23},
                                 {110.0, 164.81, 220.0, 277.18},
                                 {98.0, 146.83, 196.0, 246.94}};
    double phase[2][4] = {};
    double soft[2] = {0.0, 0.0};
    double timpani = 0.0;
    double timpaniPhase = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / fs;
        // Four chords of 6 s fill exactly one 24 s swell, so each chord always falls on the same
        // part of it.
        const int chord = static_cast<int>(t / 6.0) % 4;
        // Swells of 24 s: about 30 dB between the quietest and the loudest moment.
        const double swell = 0.5 - 0.5 * std::cos(2.0 * kPi * t / 24.0);
        // Runs from -32 dB (0.025) at the start to -2 dB (0.79) after 12 s.
        const double level = std::pow(10.0, (-32.0 + 30.0 * swell) / 20.0);
        const double vibrato = 1.0 + 0.004 * std::sin(2.0 * kPi * 5.5 * t);
        // The swell exceeds 0.9 for roughly 2.5 s either side of its peak. Strokes come every
        // 0.125 s while the decay constant is 0.25 s, so they merge into a roll; setting the
        // envelope to 1 rather than adding keeps it from building up.
        if (swell > 0.9 && std::fmod(t, 0.125) < 1.0 / fs) {
            timpani = 1.0;
        }
        timpani *= std::exp(-1.0 / (0.25 * fs));
        timpaniPhase += 65.41 / fs;
        double channel[2];
        for (int c = 0; c < 2; ++c) {
            double strings = 0.0;
            for (int n = 0; n < 4; ++n) {
                double& p = phase[c][n];
                p = std::fmod(p + chords[chord][n] * vibrato * (1.0 + 0.0015 * c * (n + 1)) / fs,
                              1.0);
                // Even notes are louder on the left and odd ones on the right, at 1 against 0.7,
                // which spreads the chord.
                strings += (2.0 * p - 1.0) * (c == (n & 1) ? 1.0 : 0.7);
            }
            // The coefficient is fixed per frame, so the cut-off moves with the rate.
            soft[c] += 0.15 * (strings - soft[c]);
            channel[c] =
                level * (0.22 * soft[c] + 0.5 * timpani * std::sin(2.0 * kPi * timpaniPhase)) +
                0.00005 * noise.Next();
        }
        for (const double v : channel) {
            values.push_back(static_cast<std::int16_t>(Clamp16(v * 30000.0)));
        }
    }
    return values;
}

std::vector<std::int16_t> MakeMixedProgramme(double seconds, std::uint32_t rate) {
    // Hard cuts every 15 s between music and speech, as a station's programme has them.
    const std::vector<std::int16_t> music = MakeProgramme(seconds, rate);
    const std::vector<std::int16_t> speech = MakeSpeechProgramme(seconds, rate);
    std::vector<std::int16_t> values(music.size());
    // Counted in values, not frames: 1323000 at 44100 Hz. The factor 2 keeps it even, so a cut
    // never swaps left and right.
    const auto segment = static_cast<std::size_t>(15.0 * rate) * 2;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Both programmes have equal length and are read at the same index, so each resumes where
        // its own timeline has reached, not where it was cut.
        values[i] = (i / segment) % 2 == 0 ? music[i] : speech[i];
    }
    return values;
}

} // namespace quorvane
