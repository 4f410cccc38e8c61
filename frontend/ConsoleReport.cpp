#include "frontend/ConsoleReport.h"

#include <cinttypes>

namespace quorvane {

void ConsoleReport::PrintLevelHeader(std::int64_t inputValues) {
    std::fprintf(console,
                 "%10" PRId64
                 "K bnd1 bnd2 bnd3 bnd4 bnd5 bnd6 bnd7 bnd8 bnd9 bnd0 input   output\n",
                 inputValues >> 10);
}

void ConsoleReport::PrintLevelLine(std::int64_t count) {
    levelClock -= 1.0f;
    // The count column; the carriage return lets the next line overwrite this one.
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%10" PRId64 "K\r", count >> 10);
    std::fwrite(line, 1, static_cast<std::size_t>(length), console);
}

} // namespace quorvane
