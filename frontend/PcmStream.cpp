/*
 * Moves 16-bit samples between descriptors and fixed buffers, behind the inline Read and Write of
 * the header. Refill runs when Read finds the fill used up; CopyRemainder passes on unchanged the
 * bytes after the last value handed out. Output goes through Emit, which keeps the first write
 * error and drops later data, so a caller may check for failure late.
 */
#include "frontend/PcmStream.h"

#include "frontend/ByteStream.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace quorvane {

namespace {

// The first fill holds at least this much (or the whole stream), so the header probe of a raw
// stream can always be handed out again from it.
constexpr int kFirstFillBytes = 64;

// A zero timeout makes poll return at once; end of stream, a hang-up or a failed poll gives
// nonzero and counts as no wait.
bool WouldWait(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
}

} // namespace

bool PcmReader::Refill(std::int16_t& value) {
    if (ended) {
        return false;
    }
    // An odd byte at the end of the fill is the first half of the next value.
    int have = 0;
    if ((filledBytes & 1) != 0) {
        bytes[0] = bytes[filledBytes - 1];
        have = 1;
    }
    // Later fills need one whole value: a carried byte waits for just one more, while read may
    // still deliver up to the full buffer.
    const int wanted = firstFill ? kFirstFillBytes : 2;
    firstFill = false;
    while (have < wanted) {
        if (flushTarget != nullptr && WouldWait(fd)) {
            flushTarget->Flush();
        }
        const ssize_t got = ::read(fd, bytes + have, sizeof bytes - static_cast<std::size_t>(have));
        if (got > 0) {
            have += static_cast<int>(got);
        } else if (got == 0) {
            // Values gathered before the end are still handed out; the next Refill returns false.
            ended = true;
            break;
        } else if (errno != EINTR) {
            readFailed = true;
            readError = errno;
            ended = true;
            break;
        }
    }
    filledBytes = have;
    valuesInFill = have / 2;
    nextValue = 0;
    if (valuesInFill == 0) {
        return false;
    }
    value = ValueAt(0);
    nextValue = 1;
    return true;
}

bool PcmReader::CopyRemainder(PcmWriter& writer) {
    // With 7 bytes filled and 3 values taken, byte 6 is still copied.
    const int consumedBytes = 2 * nextValue;
    if (consumedBytes < filledBytes) {
        writer.WriteBytes(bytes + consumedBytes,
                          static_cast<std::size_t>(filledBytes - consumedBytes));
    }
    // Emptying the fill keeps TrailingByte from returning a byte already copied.
    filledBytes = 0;
    valuesInFill = 0;
    nextValue = 0;
    while (!ended && !writer.Failed()) {
        const ReadResult got = ReadFully(fd, bytes, sizeof bytes);
        readFailed = got.failed;
        readError = got.error;
        if (got.bytes > 0) {
            writer.WriteBytes(bytes, got.bytes);
        }
        if (got.failed || got.bytes < sizeof bytes) {
            ended = true;
        }
    }
    return !readFailed && !writer.Failed();
}

void PcmWriter::Emit(const void* data, std::size_t size) {
    if (writeFailed || size == 0) {
        return;
    }
    if (!WriteFully(fd, data, size)) {
        writeFailed = true;
        writeError = errno;
        return;
    }
}

void PcmWriter::WriteBytes(const void* data, std::size_t size) {
    // Buffered values go first to keep the stream in order.
    Flush();
    Emit(data, size);
}

bool PcmWriter::Flush() {
    Emit(bytes, 2 * static_cast<std::size_t>(bufferIndex));
    // Reset even after a failure, so those values are dropped.
    bufferIndex = 0;
    return !writeFailed;
}

} // namespace quorvane
