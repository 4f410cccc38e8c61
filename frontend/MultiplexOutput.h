#pragma once

#include "frontend/MultiplexWavSink.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// "--mpx-out MPXFILE": the FM multiplex of a file run, through the transmitter's direct
// output into a WAV stream at the composite rate (outputOversampling x the stream rate). The
// run loop calls these steps around its own; the file then covers exactly the moments of the
// main output, aligned with it. Errors are reported on the console naming the file, as for
// the main output, and end the run with exit code 2. Start-up and run-loop code.

namespace quorvane {

class Processor;

class MultiplexOutput {
public:
    // input: the input file's identity when it is one; output: the main output's name.
    // inPlace: a regular MPXFILE may be written in place when no temporary file can be made.
    MultiplexOutput(std::string path, std::optional<struct stat> input, std::string output,
                    bool inPlace = false);

    const std::string& Name() const { return name; }

    // Opens MPXFILE and gives its sink to the transmitter, before the chain's first refresh.
    // False after reporting why.
    bool Open(Processor& processor, std::FILE* console);
    // After the pre-roll: the header for the composite rate; the composite's own delay is
    // dropped. Without the transmitter there is no composite: the file stays empty.
    void Start(const Processor& processor, std::FILE* console);
    // A track of `values` input values has ended and the run loop drains `drain` silent
    // values through the chain: the file gets the track's moments and drops the drain's.
    void TrackEnded(const Processor& processor, std::int64_t values, std::int64_t drain);
    bool Failed() const { return sink.Failed(); }
    // The errno of the failure, and the console line that reported it.
    int Error() const { return sink.Error(); }
    const std::string& Message() const { return message; }
    // The transmitter builds a composite for the file (known after Start).
    bool Flowing() const { return flowing; }
    // Every value written to the file also goes to `meter` (the run report's).
    void MeasureWith(MeterThread* meter) { sink.meter = meter; }
    // Runs the chain on silence until the last moment has reached the file, then completes
    // it. False after reporting why.
    bool Finish(Processor& processor, float sampleRate, std::FILE* console);
    // Drops the output of a failed run; a regular MPXFILE stays as it was.
    void Discard() { sink.Discard(); }

private:
    std::string name;
    std::optional<struct stat> inputFile;
    std::string outputName;
    bool inPlaceAllowed;
    MultiplexWavSink sink;
    std::string message;  // the last error line printed
    bool flowing = false; // the transmitter builds a composite
};

} // namespace quorvane
