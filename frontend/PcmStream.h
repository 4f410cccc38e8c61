#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Buffered 16-bit little-endian sample streams over POSIX descriptors (not owned). The reader
// takes what the stream has (up to 32768 values) without waiting for a full buffer, so a pipe
// fed in small writes is processed as it arrives; the writer touches its stream once per
// 32768 values or on Flush. Each value costs one buffer access.

namespace quorvane {

class PcmWriter;

class PcmReader {
public:
    static constexpr int kBufferValues = 32768;

    explicit PcmReader(int streamFd) : fd(streamFd) {}

    // Hands out the next value. With replayFromStart the values of the first fill are handed
    // out again from its first one (used after the header probe of a raw stream, which the
    // first fill always holds). Returns false once the input is exhausted; the value is then
    // meaningless.
    bool Read(std::int16_t& value, bool replayFromStart = false) {
        if (replayFromStart) {
            nextValue = 0;
        }
        const int index = nextValue;
        if (index < valuesInFill) {
            value = ValueAt(index);
            nextValue = index + 1;
            return true;
        }
        return Refill(value);
    }

    // Hands out up to `count` of the values already read (BufferedValues), as that many calls
    // of Read would, without touching the stream. Returns how many it handed out.
    int TakeBuffered(std::int16_t* values, int count) {
        const int n = count < valuesInFill - nextValue ? count : valuesInFill - nextValue;
        const unsigned char* at = bytes + 2 * nextValue;
        for (int i = 0; i < n; ++i) {
            values[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(at[2 * i]) |
                                                  static_cast<std::uint16_t>(at[2 * i + 1] << 8));
        }
        nextValue += n;
        return n;
    }

    // Before waiting for more input, the writer's buffered values go out, so that a paced
    // stream is processed and passed on as it arrives instead of a whole buffer at a time.
    void FlushBeforeWaiting(PcmWriter* writer) { flushTarget = writer; }

    // The stream's descriptor, for a caller that waits on it itself.
    int Descriptor() const { return fd; }

    // True when the stream reported an error other than its end; Error is its errno.
    bool Failed() const { return readFailed; }
    int Error() const { return readError; }

    // The last byte of an input of odd length, once every whole value has been handed out and
    // the input has ended; it is no value, but belongs to the output all the same.
    std::optional<unsigned char> TrailingByte() const {
        if (ended && (filledBytes & 1) != 0 && nextValue == valuesInFill) {
            return bytes[filledBytes - 1];
        }
        return std::nullopt;
    }

    // Values already read from the stream and not yet handed out.
    int BufferedValues() const { return valuesInFill - nextValue; }

    // True once the stream has ended (or failed).
    bool Ended() const { return ended; }

    // Copies every byte not yet handed out as a value (the rest of the current fill, then
    // the remainder of the stream) to the writer. Used for the chunks after the audio.
    bool CopyRemainder(PcmWriter& writer);

private:
    bool Refill(std::int16_t& value);
    std::int16_t ValueAt(int index) const {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * index]) |
                                         static_cast<std::uint16_t>(bytes[2 * index + 1] << 8));
    }

    int fd;
    unsigned char bytes[2 * kBufferValues] = {};
    int nextValue = 0;    // next value of the fill to hand out
    int valuesInFill = 0; // whole values in the fill
    int filledBytes = 0;  // bytes in the fill, an odd last byte included
    PcmWriter* flushTarget = nullptr;
    bool firstFill = true;
    bool ended = false;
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

    // Buffers `count` values, as `count` calls of Write would.
    void Write(const std::int16_t* values, int count) {
        while (count > 0) {
            const int room = kBufferValues - bufferIndex;
            const int n = count < room ? count : room;
            unsigned char* at = bytes + 2 * bufferIndex;
            for (int i = 0; i < n; ++i) {
                const auto bits = static_cast<std::uint16_t>(values[i]);
                at[2 * i] = static_cast<unsigned char>(bits & 0xFF);
                at[2 * i + 1] = static_cast<unsigned char>(bits >> 8);
            }
            values += n;
            count -= n;
            bufferIndex += n;
            if (bufferIndex == kBufferValues) {
                bufferIndex = 0;
                Emit(bytes, sizeof bytes);
            }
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
