#include "frontend/MultiplexWavSink.h"

#include "frontend/LoudnessMeter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvane {
namespace {

constexpr std::uint32_t kStreamingSize = 0xFFFFFFFFu; // a WAV stream of unknown length
constexpr std::uint32_t kHeaderBytes = 44;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint16_t kBytesPerValue = 2;

void Put16(unsigned char* at, std::uint16_t v) {
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>(v >> 8);
}

void Put32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
    }
}

// The canonical 44-byte header of 16-bit stereo PCM.
void BuildHeader(unsigned char* h, std::uint32_t rate, std::uint32_t riffSize,
                 std::uint32_t dataSize) {
    std::memcpy(h, "RIFF", 4);
    Put32(h + 4, riffSize);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1); // PCM
    Put16(h + 22, kChannels);
    Put32(h + 24, rate);
    // Bytes per second: a rate of 192000 gives 192000 * 2 * 2 = 768000.
    Put32(h + 28, rate * kChannels * kBytesPerValue);
    Put16(h + 32, kChannels * kBytesPerValue);
    Put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, dataSize);
}

} // namespace

bool MultiplexWavSink::Open(const std::string& path, bool inPlace) {
    toStandardOutput = path == "-";
    fd = toStandardOutput ? STDOUT_FILENO : file.Open(path, inPlace);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat opened {};
    regularFile = !toStandardOutput && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    writer = std::make_unique<PcmWriter>(fd);
    return true;
}

void MultiplexWavSink::Begin(std::uint32_t rate, std::int64_t skip, bool silent) {
    unsigned char header[kHeaderBytes];
    BuildHeader(header, rate, kStreamingSize, kStreamingSize);
    writer->WriteBytes(header, sizeof header);
    headerRate = rate;
    segments.reserve(4);
    // A total of 0 is full at once, so deliver steps past the segment and drops every value; -1
    // leaves it open.
    segments.push_back({skip, silent ? 0 : -1, 0});
    begun = true;
}

void MultiplexWavSink::EndTrack(std::int64_t values, std::int64_t gap) {
    TakePending(); // they arrived before the track's end
    segments.back().total = values;
    segments.push_back({gap, -1, 0});
}

std::int64_t MultiplexWavSink::Missing() const {
    std::int64_t missing = 0;
    for (std::size_t i = current; i < segments.size() && segments[i].total >= 0; ++i) {
        missing += segments[i].skip + segments[i].total - segments[i].done;
    }
    // Each gathered value will drop or fill one of these, in order, until none is left.
    return std::max<std::int64_t>(0, missing - pendingCount);
}

namespace {

// Truncation toward zero, as a 16-bit device takes it; not a number is silence.
inline std::int16_t DeviceValue(float value) {
    return value == value ? static_cast<std::int16_t>(value) : std::int16_t{0};
}

} // namespace

void MultiplexWavSink::deliver(float value) {
    deliverSpan(&value, 1);
}

void MultiplexWavSink::deliverSpan(const float* values, int count) {
    if (!begun) {
        return; // the pre-roll
    }
    // The transmitter hands over a few values per input pair; they are converted as they
    // come, and the segments, the writer and the meter take them a few thousand at a time.
    while (count > 0) {
        if (pendingCount == kPendingValues) {
            TakePending();
        }
        const int n = std::min(count, kPendingValues - pendingCount);
        std::int16_t* into = pending + pendingCount;
        for (int i = 0; i < n; ++i) {
            into[i] = DeviceValue(values[i]);
        }
        pendingCount += n;
        values += n;
        count -= n;
    }
}

void MultiplexWavSink::TakePending() {
    const std::int16_t* values = pending;
    std::int64_t left = pendingCount;
    pendingCount = 0;
    while (left > 0 && current < segments.size()) {
        Segment& segment = segments[current];
        if (segment.skip > 0) {
            const std::int64_t dropped = std::min(segment.skip, left);
            segment.skip -= dropped;
            values += dropped;
            left -= dropped;
            continue;
        }
        std::int64_t piece = left;
        if (segment.total >= 0) {
            if (segment.done >= segment.total) {
                ++current;
                continue;
            }
            piece = std::min(piece, segment.total - segment.done);
        }
        segment.done += piece;
        written += piece;
        left -= piece;
        const int n = static_cast<int>(piece);
        writer->Write(values, n);
        if (meter != nullptr) {
            meter->Add(values, static_cast<std::size_t>(n));
        }
        values += n;
    }
}

std::string MultiplexWavSink::OpenProblem() const {
    return TemporaryFileProblem(file.NoTemporary(), error);
}

bool MultiplexWavSink::Finish() {
    if (writer == nullptr) {
        return true;
    }
    TakePending();
    bool ok = writer->Flush();
    if (!ok) {
        error = writer->Error();
    }
    if (ok && regularFile && begun) {
        // A file can be rewound: its header gets the sizes, unless they do not fit the
        // format's 32 bits, where the streaming sizes stay.
        const std::uint64_t dataBytes = static_cast<std::uint64_t>(written) * kBytesPerValue;
        if (dataBytes <= kStreamingSize - (kHeaderBytes - 8)) {
            unsigned char header[kHeaderBytes];
            const auto data = static_cast<std::uint32_t>(dataBytes);
            BuildHeader(header, headerRate, data + kHeaderBytes - 8, data);
            ok = ::pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
            if (!ok) {
                error = errno;
            }
        }
    }
    writer.reset();
    if (toStandardOutput) {
        return ok;
    }
    if (!ok) {
        file.Discard();
        return false;
    }
    if (!file.Commit()) {
        error = errno;
        return false;
    }
    return true;
}

void MultiplexWavSink::Discard() {
    pendingCount = 0;
    writer.reset();
    if (!toStandardOutput) {
        file.Discard();
    }
}

} // namespace quorvane
