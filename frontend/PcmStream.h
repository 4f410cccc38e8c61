#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Buffered 16-bit little-endian sample streams over POSIX descriptors (not owned). Both
// touch their stream once per 32768 values; each value costs one buffer access.

namespace quorvane {

class PcmWriter;

class PcmReader {
public:
    static constexpr int kBufferValues = 32768;

    explicit PcmReader(int streamFd) : fd(streamFd) {}

    // Hands out the next value. With replayFromStart the values already in the buffer are
    // handed out again from its first one (used after the header probe of a raw stream).
    // Returns false once the input is exhausted; the value is then meaningless.
    bool Read(std::int16_t& value, bool replayFromStart = false) {
        if (replayFromStart || bufferIndex == 0) {
            return ReadAfterRefillOrReplay(value, replayFromStart);
        }
        const int index = bufferIndex;
        value = ValueAt(index);
        bufferIndex = (index + 1) & (kBufferValues - 1);
        if (--valuesLeft < 0) {
            return false;
        }
        consumedBytes = 2 * (index + 1);
        return true;
    }

    // True when the stream reported an error other than its end; Error is its errno.
    bool Failed() const { return readFailed; }
    int Error() const { return readError; }

    // The last byte of an input of odd length, once every whole value has been handed out and
    // the input has ended; it is no value, but belongs to the output all the same.
    std::optional<unsigned char> TrailingByte() const {
        if (valuesLeft < 0 && (filledBytes & 1) != 0 && consumedBytes == filledBytes - 1) {
            return bytes[filledBytes - 1];
        }
        return std::nullopt;
    }

    // Copies every byte not yet handed out as a value (the rest of the current fill, then
    // the remainder of the stream) to the writer. Used for the chunks after the audio.
    bool CopyRemainder(PcmWriter& writer);

private:
    bool ReadAfterRefillOrReplay(std::int16_t& value, bool replayFromStart);
    std::int16_t ValueAt(int index) const {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * index]) |
                                         static_cast<std::uint16_t>(bytes[2 * index + 1] << 8));
    }

    int fd;
    unsigned char bytes[2 * kBufferValues] = {};
    int bufferIndex = 0;   // next value to hand out, 0..32767
    int valuesLeft = 0;    // values left after the last read; negative once exhausted
    int filledBytes = 0;   // bytes the last refill delivered
    int consumedBytes = 0; // bytes of the current fill handed out as values
    bool readFailed = false;
    int readError = 0;
};

class PcmWriter {
public:
    static constexpr int kBufferValues = 32768;

    explicit PcmWriter(int streamFd) : fd(streamFd) {}

    // Buffers one value; a full buffer goes to the stream.
    void Write(std::int16_t value) {
        const auto bits = static_cast<std::uint16_t>(value);
        bytes[2 * bufferIndex] = static_cast<unsigned char>(bits & 0xFF);
        bytes[2 * bufferIndex + 1] = static_cast<unsigned char>(bits >> 8);
        if (++bufferIndex == kBufferValues) {
            bufferIndex = 0;
            Emit(bytes, sizeof bytes);
        }
    }

    // Writes the buffered values, then raw bytes (headers and trailing chunks).
    void WriteBytes(const void* data, std::size_t size);

    // Writes the buffered values. Returns false if any write so far failed.
    bool Flush();

    bool Failed() const { return writeFailed; }
    int Error() const { return writeError; } // the errno of the failed write

private:
    void Emit(const void* data, std::size_t size);

    int fd;
    unsigned char bytes[2 * kBufferValues] = {};
    int bufferIndex = 0; // next free value slot, 0..32767
    bool writeFailed = false;
    int writeError = 0;
};

} // namespace quorvane
