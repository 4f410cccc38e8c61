#include "frontend/SettingsSummary.h"

#include "pipeline/Processor.h"

#include <cmath>

namespace quorvane {
namespace {

// UTF-8: the console code page's single degree byte is not a character on a UTF-8 terminal.
constexpr const char* kDegreeSign = "\xC2\xB0";

// One line per band quantity, bands 1 .. lastBand of the multiband compressor.
void PrintBands(const MultibandDynamics& bands, int lastBand, std::FILE* console) {
    std::fputs("  maxval:     ", console);
    for (int b = 1; b <= lastBand; ++b) {
        std::fprintf(console, "%8d", static_cast<int>(std::trunc(bands.targetLevel[b])));
    }
    std::fputs("\n  upspeed:    ", console);
    for (int b = 1; b <= lastBand; ++b) {
        std::fprintf(console, "%8.5f", static_cast<double>(bands.upSpeed[b]));
    }
    std::fputs("\n  downspeed:   ", console);
    for (int b = 1; b <= lastBand; ++b) {
        std::fprintf(console, "%7.5f ", static_cast<double>(bands.downSpeed[b]));
    }
    std::fputs("\n", console);
}

} // namespace

void PrintSettingsSummary(const Processor& processor, std::FILE* console) {
    const Parameters& parameters = processor.parameters;
    std::fputs("AMPLIFICATION:\n", console);
    std::fprintf(console, "  pre amp:    %8.2f*\n", static_cast<double>(parameters.preAmplifier));
    std::fprintf(console, "  post amp:   %8.2f*\n", static_cast<double>(parameters.postAmplifier));

    const StereoImageProcessor& image = *processor.imageProcessor;
    std::fputs("STEREO:      ", console);
    if (!parameters.stereoEnabled) {
        std::fputs("OFF\n", console);
    } else {
        std::fputs(" ON\n", console);
        std::fprintf(console, "  phase amp:  %8.2f*\n", static_cast<double>(image.phaseAmplifier));
        std::fprintf(console, "  width amp:  %8.2f*\n", static_cast<double>(image.widthAmplifier));
        std::fprintf(console, "  extra phase:%+8d%s\n",
                     static_cast<int>(std::trunc(180.0f * image.extraPhase)), kDegreeSign);
        std::fprintf(console, "  mono<->stereo:%6.2f (-1 mono only...+1 stereo only)\n",
                     static_cast<double>(image.monoStereo));
    }

    // Both band summaries show the multiband compressor, gated by its own switch: the
    // two-band lines are its lowest bands, the longer lines its first eight.
    const MultibandDynamics& bands = *processor.multibandCompressor;
    std::fputs("DUALBAND:    ", console);
    if (!parameters.multibandEnabled) {
        std::fputs("OFF\n", console);
    } else {
        std::fputs(" ON\n", console);
        PrintBands(bands, 2, console);
    }
    std::fputs("MULTIBAND:   ", console);
    if (!parameters.multibandEnabled) {
        std::fputs("OFF\n", console);
    } else {
        std::fputs(" ON\n", console);
        PrintBands(bands, 8, console);
    }
}

} // namespace quorvane
