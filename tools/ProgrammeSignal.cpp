#include "tools/ProgrammeSignal.h"

#include <cmath>

namespace quorvane {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Noise {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    double Next() { // uniform in [-1, 1)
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
    const double hitDecay = std::exp(-1.0 / (0.06 * rate));
    double hit = 0.0;   // envelope of the current drum hit
    double burst = 0.0; // level of the current noise burst
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double beat = std::fmod(t, 0.5);
        if (beat < 1.0 / rate) {
            hit = 1.0;
        }
        hit *= hitDecay;
        const double bar = std::fmod(t, 2.0);
        burst = bar > 1.5 && bar < 1.75 ? 0.12 : burst * 0.999;
        const double vibrato = 1.0 + 0.003 * std::sin(2.0 * kPi * 5.0 * t);
        const double bass = 0.25 * std::sin(2.0 * kPi * bassNotes[static_cast<int>(t) % 4] * t);
        double left =
            bass + 0.5 * hit * std::sin(2.0 * kPi * 60.0 * beat) + 0.2 * hit * noise.Next();
        double right =
            bass + 0.45 * hit * std::sin(2.0 * kPi * 62.0 * beat) + 0.2 * hit * noise.Next();
        for (int k = 0; k < 3; ++k) {
            left += (0.12 - 0.03 * k) * std::sin(2.0 * kPi * chord[k] * vibrato * t);
            right += (0.06 + 0.03 * k) * std::sin(2.0 * kPi * chord[k] * 2.0 * vibrato * t + k);
        }
        left += burst * noise.Next();
        right += burst * noise.Next();
        for (const double v : {left, right}) {
            const double scaled = std::fmax(-32768.0, std::fmin(32767.0, std::round(v * 26000.0)));
            values.push_back(static_cast<std::int16_t>(scaled));
        }
    }
    return values;
}

} // namespace quorvane
