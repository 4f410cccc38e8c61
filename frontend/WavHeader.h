#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Examination of the start of the input for a RIFF/WAVE header. The header and every chunk
// before "data" are held in memory, so that a bad or truncated header is refused before the
// output is created.

namespace quorvane {

class PcmReader;

struct InputHeader {
    bool isWave = false;                    // false: raw PCM, the probed values are audio
    std::vector<unsigned char> copiedBytes; // file header, chunks and the "data" chunk header
    float sampleRate = 44100.0f;            // Hz, from the format chunk when there is one
    // Bytes of audio the "data" chunk states, when that is a real size (not a streaming
    // placeholder and, for a file, not past its end); the bytes after it are copied as they are.
    std::optional<std::uint64_t> audioBytes;
    std::string error; // non-empty: the input cannot be processed; the text says why
};

// Reads the first 12 bytes and, for a RIFF/WAVE file, the chunks up to the "data" chunk
// header, reporting each chunk on the console. fileSize is the input's size when it is a
// regular file.
InputHeader ScanInputHeader(PcmReader& reader, std::FILE* console, const std::string& inputName,
                            std::optional<std::uint64_t> fileSize);

} // namespace quorvane
