/*
 * Synthesises two interleaved stereo programmes frame by frame from sines, saws, decaying
 * envelopes and a small pseudo-random generator. Each call seeds its own generator with the same
 * constant and keeps its state in locals, so calls do not affect each other. The order of the
 * noise draws is part of the result: adding or moving one changes the noise that follows. Both
 * functions round and clamp to 16 bits as the last step.
 */
#include "tools/ProgrammeSignal.h"

#include <cmath>

namespace quorvane {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Noise {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    double Next() { // uniform in [-1, 1)
        // The multiplication wraps modulo 2^64 by design. The top 53 bits are kept, since the low
        // bits of such a generator repeat soonest; dividing by 2^52 gives [0, 2), and a shifted
        // value of 2^52 gives 0.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
    }
};

} // namespace

std::vector<std::int16_t> MakeProgramme(double seconds, std::uint32_t rate) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> values;
    values.reserve(2 * frames);
    Noise noise;
    const double chord[3] = {220.0, 277.18, 329.63};
    const double bassNotes[4] = {55.0, 73.42, 61.74, 82.41};
    // Factor per frame for a time constant of 0.06 s, so a hit falls to about 37 % in that time at
    // any rate.
    const double hitDecay = std::exp(-1.0 / (0.06 * rate));
    double hit = 0.0;   // envelope of the current drum hit
    double burst = 0.0; // level of the current noise burst
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double beat = std::fmod(t, 0.5);
        // True only for the first frame of each half second, which restarts the envelope.
        if (beat < 1.0 / rate) {
            hit = 1.0;
        }
        hit *= hitDecay;
        const double bar = std::fmod(t, 2.0);
        // Held at 0.12 for a quarter second in every two, then faded by 0.1 % per frame.
        burst = bar > 1.5 && bar < 1.75 ? 0.12 : burst * 0.999;
        const double vibrato = 1.0 + 0.003 * std::sin(2.0 * kPi * 5.0 * t);
        const double bass = 0.25 * std::sin(2.0 * kPi * bassNotes[static_cast<int>(t) % 4] * t);
        double left =
            bass + 0.5 * hit * std::sin(2.0 * kPi * 60.0 * beat) + 0.2 * hit * noise.Next();
        double right =
            bass + 0.45 * hit * std::sin(2.0 * kPi * 62.0 * beat) + 0.2 * hit * noise.Next();
        for (int k = 0; k < 3; ++k) {
            // The weights run 0.12, 0.09, 0.06 on the left and the other way round on the right,
            // where the tones are also an octave higher.
            left += (0.12 - 0.03 * k) * std::sin(2.0 * kPi * chord[k] * vibrato * t);
            right += (0.06 + 0.03 * k) * std::sin(2.0 * kPi * chord[k] * 2.0 * vibrato * t + k);
        }
        left += burst * noise.Next();
        right += burst * noise.Next();
        for (const double v : {left, right}) {
            // Clamping comes before the cast, because converting an out-of-range double is
            // undefined: v = 1.3 gives 33800 and is stored as 32767.
            const double scaled = std::fmax(-32768.0, std::fmin(32767.0, std::round(v * 26000.0)));
            values.push_back(static_cast<std::int16_t>(scaled));
        }
    }
    return values;
}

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
    // Phases count cycles from 0 to 1, one for each channel, note and detuned voice.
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
        // The phase is summed because the frequency changes within the beat; restarting it makes
        // each kick begin at zero.
        kickPhase = inBeat < 1.0 / fs ? 0.0 : kickPhase + kickHz / fs;
        const double kick = 0.9 * std::exp(-inBeat * 7.0) * std::sin(2.0 * kPi * kickPhase);

        // Sub bass with its second and third harmonic, ducked under the kick.
        const double bassHz = bassNotes[bar % 4];
        // Summing the phase keeps the wave continuous when the note changes. The harmonics are
        // whole multiples, so the wrap at 1 is seamless for them too.
        bassPhase = std::fmod(bassPhase + bassHz / fs, 1.0);
        // The bass drops to 0.3 on the beat and is back at about 0.71 after 0.1 s.
        const double duck = 1.0 - 0.7 * std::exp(-inBeat * 9.0);
        const double bass = duck * (0.45 * std::sin(2.0 * kPi * bassPhase) +
                                    0.15 * std::sin(4.0 * kPi * bassPhase) +
                                    0.08 * std::sin(6.0 * kPi * bassPhase));

        // Off-beat hi-hat (differenced noise: mostly above 5 kHz), snare on beats 2 and 4.
        const double offBeat = std::fmod(t + beatLength / 2.0, beatLength);
        const double hatEnvelope = 0.35 * std::exp(-offBeat * 40.0);
        // Beats are numbered from 0, so the odd ones are the second and fourth of a bar.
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
                    // The right channel is 0.2 % higher (174.61 Hz becomes about 174.96), so the
                    // two pads drift against each other.
                    const double hz = padNotes[n] * detune[(d + c) % 3] * (1.0 + 0.002 * c);
                    double& phase = padPhase[c][n][d];
                    phase = std::fmod(phase + hz / fs, 1.0);
                    pad += saw(phase);
                }
            }
            const double hatNoise = noise.Next();
            const double hat = hatEnvelope * (hatNoise - hatLast[c]);
            hatLast[c] = hatNoise;
            channel[c] = kick + bass + 0.035 * pad + hat + snare;
        }
        for (const double v : channel) {
            // Soft saturation: dense, with its peaks just below full scale.
            const double shaped = std::tanh(1.6 * v) / std::tanh(1.6);
            const double scaled =
                std::fmax(-32768.0, std::fmin(32767.0, std::round(shaped * 29000.0)));
            values.push_back(static_cast<std::int16_t>(scaled));
        }
    }
    return values;
}

} // namespace quorvane
