// Writes a short, deterministic, music-like stereo test programme as a 16-bit WAV (or raw
// PCM) file: a chord of tones with slow vibrato, a bass line, noise bursts and drum-like
// transients, different on the two channels. Nothing random from run to run.
//
//   quorvane-siggen [--raw] [--dense | --speech | --orchestral | --mixed] [--seconds S] [--rate HZ]
//   OUTPUT   ("-": standard output)
//
// --dense writes the louder, denser programme instead; --speech a speech-like one over a
// -70 dBFS noise floor, --orchestral one with wide, slow dynamics, --mixed music and speech in
// turn with hard cuts every 15 s.

#include "tools/ProgrammeSignal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void PutLittle(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
    }
}

int Usage() {
    std::fputs("Usage: quorvane-siggen [--raw] [--dense | --speech | --orchestral | --mixed] "
               "[--seconds S] [--rate HZ] OUTPUT\n",
               stderr);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    bool raw = false;
    std::string kind = "music";
    double seconds = 10.0;
    std::uint32_t rate = 44100;
    const char* outputName = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--raw") {
            raw = true;
        } else if (arg == "--dense" || arg == "--speech" || arg == "--orchestral" ||
                   arg == "--mixed") {
            kind = arg.substr(2);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--rate" && i + 1 < argc) {
            rate = static_cast<std::uint32_t>(std::atol(argv[++i]));
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage(); // an unknown option, never an output name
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
        PutLittle(bytes, 1, 2); // integer PCM
        PutLittle(bytes, 2, 2); // stereo
        PutLittle(bytes, rate, 4);
        PutLittle(bytes, rate * 4, 4); // bytes per second
        PutLittle(bytes, 4, 2);        // bytes per frame
        PutLittle(bytes, 16, 2);       // bits per sample
        bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
        PutLittle(bytes, dataBytes, 4);
    }

    std::vector<std::int16_t> programme;
    if (kind == "dense") {
        programme = quorvane::MakeDenseProgramme(seconds, rate);
    } else if (kind == "speech") {
        programme = quorvane::MakeSpeechProgramme(seconds, rate);
    } else if (kind == "orchestral") {
        programme = quorvane::MakeOrchestralProgramme(seconds, rate);
    } else if (kind == "mixed") {
        programme = quorvane::MakeMixedProgramme(seconds, rate);
    } else {
        programme = quorvane::MakeProgramme(seconds, rate);
    }
    for (const std::int16_t v : programme) {
        PutLittle(bytes, static_cast<std::uint16_t>(v), 2);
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
