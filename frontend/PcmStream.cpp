#include "frontend/PcmStream.h"

#include "frontend/ByteStream.h"

#include <cerrno>

namespace quorvane {

bool PcmReader::ReadAfterRefillOrReplay(std::int16_t& value, bool replayFromStart) {
    int available;
    if (replayFromStart) {
        available = valuesLeft + bufferIndex;
        bufferIndex = 0;
        consumedBytes = 0;
    } else {
        ReadResult got{};
        if (!readFailed) {
            got = ReadFully(fd, bytes, sizeof bytes);
            readFailed = got.failed;
            readError = got.error;
        }
        filledBytes = static_cast<int>(got.bytes);
        consumedBytes = 0;
        available = filledBytes / 2; // a trailing odd byte is not a value
    }
    const int index = bufferIndex;
    value = ValueAt(index);
    bufferIndex = (bufferIndex + 1) & (kBufferValues - 1);
    valuesLeft = available - 1;
    if (valuesLeft < 0) {
        // The count keeps falling on reads past the end: a replay then still knows how
        // many values the buffer really holds (valuesLeft + bufferIndex).
        return false;
    }
    consumedBytes = 2 * (index + 1);
    return true;
}

bool PcmReader::CopyRemainder(PcmWriter& writer) {
    if (consumedBytes < filledBytes) {
        writer.WriteBytes(bytes + consumedBytes,
                          static_cast<std::size_t>(filledBytes - consumedBytes));
    }
    consumedBytes = filledBytes;
    // Once the values of a fill are all handed out, the stream itself goes on. A fill that
    // came back short already met the end of the input.
    if (filledBytes == static_cast<int>(sizeof bytes)) {
        while (!readFailed && !writer.Failed()) {
            const ReadResult got = ReadFully(fd, bytes, sizeof bytes);
            readFailed = got.failed;
            readError = got.error;
            if (got.bytes == 0) {
                break;
            }
            writer.WriteBytes(bytes, got.bytes);
            if (got.bytes < sizeof bytes) {
                break;
            }
        }
        filledBytes = 0;
        consumedBytes = 0;
        bufferIndex = 0;
        valuesLeft = -1;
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
    Flush();
    Emit(data, size);
}

bool PcmWriter::Flush() {
    Emit(bytes, 2 * static_cast<std::size_t>(bufferIndex));
    bufferIndex = 0;
    return !writeFailed;
}

} // namespace quorvane
