#pragma once

#include <cstdint>
#include <cstdio>

// The periodic level line on the console, under its header. On a terminal each line ends in
// a carriage return and the next one overwrites it; into a file or a pipe each line ends in a
// line feed, so that a log keeps one readable line per report.

namespace quorvane {

class Processor;

class ConsoleReport {
public:
    ConsoleReport(std::FILE* stream, Processor& meters);

    // Header of the level display; inputValues is 0 for a pipe.
    void PrintLevelHeader(std::int64_t inputValues);

    // One level line for `count` values processed so far; pays one unit of the level clock
    // and resets the input and output peaks, so the next line shows the peaks since this one.
    void PrintLevelLine(std::int64_t count);

    bool Terminal() const { return overwriteLines; }

    float levelClock = 0.0f; // paces the level line; the run loop adds the refresh speed

private:
    std::FILE* console;
    Processor& processor;
    bool overwriteLines; // the console is a terminal
};

} // namespace quorvane
