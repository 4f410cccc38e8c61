#pragma once

#include "frontend/OutputFile.h"
#include "frontend/PcmStream.h"
#include "transmitter/MultiplexSink.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The direct output of the FM transmitter as a 16-bit PCM WAV stream of two channels (what a
// sound card would get) at the composite rate, written to a file, a FIFO, a device or the
// standard output ("--mpx-out MPXFILE").
//
// A regular file is written under a temporary name (OutputFile) and its header gets the real
// sizes at the end, before it replaces the target; a stream gets the placeholder sizes a
// streaming WAV carries (0xFFFFFFFF), since it cannot be rewound. The values from before
// Begin (the pre-roll) and the first `skip` after it (the composite's delay) are dropped, so
// the file starts with the first input value's moment, as the main output does; EndTrack makes
// each track exactly as long as its input and drops the moments between tracks, which the main
// output does not carry either.
//
// Values are truncated toward zero to 16 bits (the transmitter has bounded them); write
// errors are kept and reported by Failed and Finish. Delivered values are gathered and
// written a few thousand at a time; EndTrack, Missing and Finish count them as delivered. Called on
// the processing thread; deliver allocates nothing and throws nothing.

namespace quorvane {

class MeterThread;

class MultiplexWavSink final : public MultiplexSink {
public:
    MeterThread* meter = nullptr; // the run report's: gets every value written, when set

    // Opens `path` ("-" for the standard output). False when it cannot be opened; OpenProblem
    // then says why. inPlace: see OutputFile::Open.
    bool Open(const std::string& path, bool inPlace = false);
    std::string OpenProblem() const;

    // Writes the header for `rate` Hz, drops the next `skip` values and writes what follows,
    // unless `silent`: then nothing is written at all.
    void Begin(std::uint32_t rate, std::int64_t skip, bool silent);
    // The track being written has `values` values; the `gap` values after it are dropped and
    // the next track follows. Called at a track's end, before the values after it arrive.
    void EndTrack(std::int64_t values, std::int64_t gap);
    // Values still to come before every ended track is complete.
    std::int64_t Missing() const;

    void deliver(float value) override;
    void deliverSpan(const float* values, int count) override;

    bool Failed() const { return writer != nullptr && writer->Failed(); }
    // The errno of the failure that Open, Failed or Finish reported.
    int Error() const { return writer != nullptr && writer->Failed() ? writer->Error() : error; }
    // Flushes, gives a regular file its sizes and makes it the target. False when any write
    // failed; the target then stays as it was.
    bool Finish();
    // Drops the output; a regular target stays as it was.
    void Discard();

private:
    static constexpr int kPendingValues = 4096; // values gathered before they are taken

    // The gathered values through the segments to the writer and the meter.
    void TakePending();

    OutputFile file;
    int fd = -1;
    int error = 0; // errno of a failed open, pwrite or commit
    bool toStandardOutput = false;
    bool regularFile = false; // can be rewound to give the header its sizes
    std::uint32_t headerRate = 0;
    std::unique_ptr<PcmWriter> writer;
    bool begun = false;
    std::int64_t written = 0; // values written

    // Runs of dropped, then written values, in order; the last one is written without end
    // until EndTrack bounds it. Extended only at track ends, never while values arrive.
    struct Segment {
        std::int64_t skip = 0;   // values still to drop before the written ones
        std::int64_t total = -1; // values to write; -1 while the track runs
        std::int64_t done = 0;   // values written
    };
    std::vector<Segment> segments;
    std::size_t current = 0; // the segment the next value belongs to

    std::int16_t pending[kPendingValues] = {}; // delivered and converted, not yet taken
    int pendingCount = 0;
};

} // namespace quorvane
