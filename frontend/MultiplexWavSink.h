#pragma once

#include "frontend/OutputFile.h"
#include "frontend/PcmStream.h"
#include "transmitter/MultiplexSink.h"

#include <cstdint>
#include <memory>
#include <string>

// The direct output of the FM transmitter as a 16-bit PCM WAV stream of two channels (what a
// sound card would get) at the composite rate, written to a file, a FIFO, a device or the
// standard output ("--mpx-out MPXFILE").
//
// A regular file is written under a temporary name (OutputFile) and its header gets the real
// sizes at the end, before it replaces the target; a stream gets the placeholder sizes a
// streaming WAV carries (0xFFFFFFFF), since it cannot be rewound. The values from before
// Begin (the pre-roll) and the first `skip` after it (the composite's delay) are dropped, so
// the file starts with the first input value's moment, as the main output does; SetLimit
// makes it exactly as long as the input.
//
// Values are truncated toward zero to 16 bits (the transmitter has bounded them); write
// errors are kept and reported by Failed and Finish. Called on the processing thread; deliver
// allocates nothing and throws nothing.

namespace quorvane {

class MultiplexWavSink final : public MultiplexSink {
public:
    // Opens `path` ("-" for the standard output). False when it cannot be opened.
    bool Open(const std::string& path);

    // Writes the header for `rate` Hz and drops the next `skip` values.
    void Begin(std::uint32_t rate, std::int64_t skip);
    // No more than `values` values are written after the skipped ones.
    void SetLimit(std::int64_t values);
    // The limit is reached.
    bool Complete() const { return written >= limit; }
    std::int64_t Missing() const { return limit > written ? limit - written : 0; }

    void deliver(float value) override;

    bool Failed() const { return writer != nullptr && writer->Failed(); }
    // Flushes, gives a regular file its sizes and makes it the target. False when any write
    // failed; the target then stays as it was.
    bool Finish();
    // Drops the output; a regular target stays as it was.
    void Discard();

private:
    OutputFile file;
    int fd = -1;
    bool toStandardOutput = false;
    bool regularFile = false; // can be rewound to give the header its sizes
    std::uint32_t headerRate = 0;
    std::unique_ptr<PcmWriter> writer;
    bool begun = false;
    std::int64_t skipLeft = 0;
    std::int64_t written = 0;       // values written after the skipped ones
    std::int64_t limit = INT64_MAX; // values to write at most
};

} // namespace quorvane
