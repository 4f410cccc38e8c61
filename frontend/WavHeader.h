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

// Lowest sample rate a format chunk may state (telephone audio); the chain's filters and the
// loudness meter have no meaning below it.
inline constexpr std::uint32_t kMinSampleRate = 8000;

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

// The console lines that report chunks, over a whole run: the first kShown are printed, the
// rest only counted, so that an input of countless chunks or tracks cannot flood the log.
struct ChunkLines {
    static constexpr int kShown = 20;
    int printed = 0;
    std::uint64_t unprinted = 0;
    // The closing line with the count, when lines were left out.
    void PrintCount(std::FILE* console) const;
};

// Reads the first 12 bytes and, for a RIFF/WAVE file, the chunks up to the "data" chunk
// header, reporting each chunk on the console (through lines, when given).
InputHeader ScanInputHeader(PcmReader& reader, std::FILE* console, const std::string& inputName,
                            ChunkLines* lines = nullptr);

// A further track: its file header and what followed it, already read (at least 12 bytes; the
// chunk scan takes the bytes after the first 12 before it reads on), then its chunks up to
// "data".
InputHeader ScanTrackHeader(PcmReader& reader, std::FILE* console, const std::string& inputName,
                            const unsigned char* fileHeader, std::size_t headerBytes = 12,
                            ChunkLines* lines = nullptr);

// Bytes that show the start of a streamed track inside audio: a file header, then "fmt ".
inline constexpr std::size_t kStreamedTrackProbeBytes = 36;
// True when the 36 bytes are "RIFF", a size, "WAVE" and a "fmt " chunk whose fields agree
// with one another (block align, byte rate), as a streaming writer puts them: audio does not
// hold that by chance.
bool IsStreamedTrackStart(const unsigned char* bytes);
// A data size that a writer gives when it cannot know the length (a pipe): 0, or from
// 0x7FFFF000 up (streaming writers state 0xFFFFFFFF or just below 2 GiB).
bool IsPlaceholderSize(std::uint64_t audioBytes);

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
