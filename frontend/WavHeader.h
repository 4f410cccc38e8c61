#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Examination of the input for RIFF/WAVE (and RF64/BW64) headers. The header and every chunk
// before "data" are held in memory (at most kMaxHeldChunkBytes), so that a bad or truncated
// header is refused before the output is created. After a track's stated audio the input may
// go on with chunks to copy, a further track, or more audio; the helpers here tell which.

namespace quorvane {

class PcmReader;

// Most bytes of chunks held before the "data" chunk; a header that states more is refused.
inline constexpr std::uint64_t kMaxHeldChunkBytes = 64u << 20;

// Highest sample rate a format chunk may state (four times 192 kHz); a header that states more
// is refused.
inline constexpr std::uint32_t kMaxSampleRate = 768000;

// The audio format a "fmt " chunk states.
struct StatedFormat {
    bool stated = false; // false: no "fmt " chunk before "data", the format is taken on trust
    std::uint16_t channels = 2;
    std::uint16_t bits = 16;
    std::uint32_t rate = 44100; // Hz
};

struct InputHeader {
    bool isWave = false;                    // false: raw PCM, the probed values are audio
    std::vector<unsigned char> copiedBytes; // file header, chunks and the "data" chunk header
    float sampleRate = 44100.0f;            // Hz, from the format chunk when there is one
    StatedFormat format;
    // Bytes of audio the "data" chunk states (for RF64 and BW64 the size from "ds64"). It need
    // not be true: what follows it decides whether the audio goes on (see ClassifyFollowing).
    std::optional<std::uint64_t> audioBytes;
    std::string error; // non-empty: the input cannot be processed; the text says why
};

// Reads the first 12 bytes and, for a RIFF/WAVE file, the chunks up to the "data" chunk
// header, reporting each chunk on the console.
InputHeader ScanInputHeader(PcmReader& reader, std::FILE* console, const std::string& inputName);

// A further track: its 12-byte file header (already read) and its chunks up to "data".
InputHeader ScanTrackHeader(PcmReader& reader, std::FILE* console, const std::string& inputName,
                            const unsigned char* fileHeader);

// What the bytes right after a track's stated audio are.
enum class Following {
    audio,    // neither a chunk nor a track: the audio goes on to the end of the input
    chunk,    // a chunk with a known identifier: copied unchanged, like what follows it
    fileHead, // "RIFF", "RF64" or "BW64": with "WAVE" in the next 4 bytes, a further track
};

// Classifies the 8 bytes after the stated audio.
Following ClassifyFollowing(const unsigned char* next8);
// True for "RIFF", "RF64" or "BW64" followed 4 bytes later by "WAVE".
bool IsTrackHeader(const unsigned char* next12);
// The chunk size of an 8-byte chunk header.
std::uint32_t ChunkSize(const unsigned char* header);

// A track's format compared with the first track's: empty when they agree, else the message.
std::string FormatMismatch(const StatedFormat& first, const StatedFormat& later, int track,
                           const std::string& inputName);

} // namespace quorvane
