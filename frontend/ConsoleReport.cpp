/*
 * Prints the level display on one stdio stream, drawing its figures from the live processor. Each
 * line is formatted from a snapshot of the meters into a stack buffer, then the peaks are cleared
 * and the bytes written.
 */
#include "frontend/ConsoleReport.h"

#include "frontend/LevelLine.h"
#include "pipeline/Processor.h"

#include <cinttypes>
#include <unistd.h>

namespace quorvane {

ConsoleReport::ConsoleReport(std::FILE* stream, Processor& meters)
    : console(stream), processor(meters), overwriteLines(::isatty(::fileno(stream)) == 1) {}

void ConsoleReport::PrintLevelHeader(std::int64_t inputValues) {
    std::fprintf(console,
                 "%10" PRId64
                 "K bnd1 bnd2 bnd3 bnd4 bnd5 bnd6 bnd7 bnd8 bnd9 bnd0 input   output\n",
                 inputValues >> 10);
}

void ConsoleReport::PrintLevelLine(std::int64_t count) {
    // Subtracting one instead of zeroing keeps the fraction: a clock at 1.3 goes on from 0.3.
    levelClock -= 1.0f;
    float* outputPeak = processor.transmitter.outputPeak;
    const LevelReadings readings{processor.multibandCompressor,
                                 {processor.inputPeak[0], processor.inputPeak[1]},
                                 {outputPeak[0], outputPeak[1]}};
    char line[kLevelLineBytes];
    const std::size_t length = FormatLevelLine(
        count, readings, overwriteLines ? LevelLineEnd::CarriageReturn : LevelLineEnd::LineFeed,
        line);
    processor.inputPeak[0] = processor.inputPeak[1] = 0.0f;
    outputPeak[0] = outputPeak[1] = 0.0f;
    // The length leaves out the terminating zero, so none reaches the stream.
    std::fwrite(line, 1, length, console);
}

} // namespace quorvane
