#pragma once

#include <cstddef>

// Whole-buffer reads and writes on POSIX descriptors. A short read from a pipe is not the
// end of the input, so reads go on until the buffer is full, the input ends or it fails.

namespace quorvane {

struct ReadResult {
    std::size_t bytes = 0; // bytes delivered
    bool failed = false;   // a read error other than the end of the input
    int error = 0;         // its errno
};

ReadResult ReadFully(int fd, void* buffer, std::size_t size);

// Returns false when the stream refuses the bytes (full disk, closed pipe), errno then says why.
bool WriteFully(int fd, const void* buffer, std::size_t size);

} // namespace quorvane
