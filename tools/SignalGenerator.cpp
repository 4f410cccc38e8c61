// Writes a short, deterministic, music-like stereo test programme as a 16-bit WAV (or raw
// PCM) file: a chord of tones with slow vibrato, a bass line, noise bursts and drum-like
// transients, different on the two channels. Nothing random from run to run.
//
//   quorvane-siggen [--raw] [--seconds S] [--rate HZ] OUTPUT   ("-" for the standard output)

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Noise {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    double Next() { // uniform in [-1, 1)
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
    }
};

void PutLittle(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
    }
}

int Usage() {
    std::fputs("Usage: quorvane-siggen [--raw] [--seconds S] [--rate HZ] OUTPUT\n", stderr);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    bool raw = false;
    double seconds = 10.0;
    std::uint32_t rate = 44100;
    const char* outputName = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--raw") {
            raw = true;
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--rate" && i + 1 < argc) {
            rate = static_cast<std::uint32_t>(std::atol(argv[++i]));
        } else if (!outputName) {
            outputName = argv[i];
        } else {
            return Usage();
        }
    }
    if (!outputName || seconds < 0.0 || seconds > 3600.0 || rate < 8000 || rate > 384000) {
        return Usage();
    }

    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::vector<unsigned char> bytes;
    bytes.reserve(44 + static_cast<std::size_t>(frames) * 4);
    if (!raw) {
        const std::uint32_t dataBytes = frames * 4;
        bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
        PutLittle(bytes, 36 + dataBytes, 4);
        bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
        PutLittle(bytes, 16, 4);
        PutLittle(bytes, 1, 2);        // integer PCM
        PutLittle(bytes, 2, 2);        // stereo
        PutLittle(bytes, rate, 4);
        PutLittle(bytes, rate * 4, 4); // bytes per second
        PutLittle(bytes, 4, 2);        // bytes per frame
        PutLittle(bytes, 16, 2);       // bits per sample
        bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
        PutLittle(bytes, dataBytes, 4);
    }

    Noise noise;
    const double chord[3] = {220.0, 277.18, 329.63};
    const double bassNotes[4] = {55.0, 73.42, 61.74, 82.41};
    double hit = 0.0; // envelope of the current drum hit
    double burst = 0.0;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double beat = std::fmod(t, 0.5);
        if (beat < 1.0 / rate) {
            hit = 1.0;
        }
        hit *= std::exp(-1.0 / (0.06 * rate));
        // A noise burst (cymbal-like) every two seconds, a quarter second long.
        burst = std::fmod(t, 2.0) > 1.5 && std::fmod(t, 2.0) < 1.75 ? 0.12 : burst * 0.999;
        const double vibrato = 1.0 + 0.003 * std::sin(2.0 * kPi * 5.0 * t);
        const double bass = 0.25 * std::sin(2.0 * kPi * bassNotes[static_cast<int>(t) % 4] * t);
        double left = bass + 0.5 * hit * std::sin(2.0 * kPi * 60.0 * beat) + 0.2 * hit * noise.Next();
        double right = bass + 0.45 * hit * std::sin(2.0 * kPi * 62.0 * beat) + 0.2 * hit * noise.Next();
        for (int k = 0; k < 3; ++k) {
            const double tone = std::sin(2.0 * kPi * chord[k] * vibrato * t);
            left += (0.12 - 0.03 * k) * tone;
            right += (0.06 + 0.03 * k) * std::sin(2.0 * kPi * chord[k] * 2.0 * vibrato * t + k);
        }
        left += burst * noise.Next();
        right += burst * noise.Next();
        for (double v : {left, right}) {
            const double scaled = std::fmax(-32768.0, std::fmin(32767.0, std::round(v * 26000.0)));
            PutLittle(bytes, static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)) & 0xFFFF, 2);
        }
    }

    std::FILE* out = std::strcmp(outputName, "-") == 0 ? stdout : std::fopen(outputName, "wb");
    if (!out) {
        std::fprintf(stderr, "Error writing file %s\n", outputName);
        return 2;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if ((out != stdout ? std::fclose(out) : std::fflush(out)) != 0 || !ok) {
        std::fprintf(stderr, "Error writing file %s\n", outputName);
        return 2;
    }
    return 0;
}
