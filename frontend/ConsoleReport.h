#pragma once

#include <cstdint>
#include <cstdio>

// The periodic level line on the console, redrawn in place under its header.

namespace quorvane {

class ConsoleReport {
public:
    explicit ConsoleReport(std::FILE* stream) : console(stream) {}

    // Header of the level display; inputValues is 0 for a pipe.
    void PrintLevelHeader(std::int64_t inputValues);

    // One level line for `count` values processed so far; pays one unit of the level clock.
    void PrintLevelLine(std::int64_t count);

    float levelClock = 0.0f; // paces the level line; the run loop adds the refresh speed

private:
    std::FILE* console;
};

} // namespace quorvane
