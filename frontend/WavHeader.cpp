/*
 * Parses the headers of WAV input and classifies the bytes found around its audio. ScanInputHeader
 * handles the start of the input and ScanTrackHeader a further track; both hand over to
 * ScanChunks, which appends every byte it reads to copiedBytes and stops at the "data" chunk
 * header, leaving the reader at the first audio value. Input arrives as 16-bit values, so all
 * reading goes in steps of two bytes. Failures are reported as text in the error field, which
 * callers must check before using the rest. The remaining functions look only at bytes the caller
 * has already read.
 */
#include "frontend/WavHeader.h"

#include "frontend/PcmStream.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string_view>

namespace quorvane {
namespace {

// In such a file this value in the "data" size field is a marker and not a length; ScanChunks
// replaces it once a "ds64" chunk has been read.
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFFu; // RF64 / BW64: the real size is in "ds64"
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The KSDATAFORMAT_SUBTYPE_PCM GUID as it is stored in an extensible format chunk.
constexpr unsigned char kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Chunks that may follow the audio of a WAV file: metadata, padding, cue and sampler data,
// broadcast extensions. Only these identifiers after the stated audio make the rest a trailer;
// anything else there is more audio, as a stale or placeholder size leaves it.
constexpr std::string_view kTrailingChunks[] = {
    "LIST", "list", "id3 ", "ID3 ", "JUNK", "junk", "PAD ", "pad ", "FLLR", "bext",
    "cue ", "smpl", "inst", "acid", "fact", "PEAK", "iXML", "axml", "_PMX", "DISP",
    "umid", "cart", "plst", "labl", "note", "ltxt", "levl", "chna", "dbmd", "fmt ",
};

std::uint16_t Little16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Little32(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift: a top byte of 0x80 or more, shifted by 24
    // as a signed int, would run into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t Little64(const unsigned char* p) {
    return static_cast<std::uint64_t>(Little32(p)) |
           (static_cast<std::uint64_t>(Little32(p + 4)) << 32);
}

bool IsId(const unsigned char* bytes, const char* id) {
    // Compares exactly four bytes, so the file bytes need no terminator, and upper and lower case
    // differ.
    return std::memcmp(bytes, id, 4) == 0;
}

bool IsFileHeaderId(const unsigned char* bytes) {
    return IsId(bytes, "RIFF") || IsId(bytes, "RF64") || IsId(bytes, "BW64");
}

// Declared ahead because the ScanSource overload below falls through to it.
bool ReadValues(PcmReader& reader, std::uint64_t values, std::vector<unsigned char>& out);

// Where the chunk scan reads from: bytes already read ahead first, then the reader.
struct ScanSource {
    PcmReader& reader;
    const unsigned char* held = nullptr;
    // An odd count would leave a byte behind that the pairwise loop in ReadValues cannot take, and
    // the input would go on without it.
    std::size_t heldBytes = 0; // even
    // Not owned; null means that every chunk line is printed, without a limit.
    ChunkLines* lines = nullptr;
};

// Reads `values` 16-bit values and appends their bytes; false when the input ends first.
bool ReadValues(ScanSource& source, std::uint64_t values, std::vector<unsigned char>& out) {
    for (; values > 0 && source.heldBytes >= 2; --values) {
        out.push_back(source.held[0]);
        out.push_back(source.held[1]);
        source.held += 2;
        source.heldBytes -= 2;
    }
    // The loop has already lowered values by what the held bytes supplied, so only the remainder
    // is read; at 0 the reader is not touched.
    return ReadValues(source.reader, values, out);
}

[[gnu::format(printf, 3, 4)]] void ChunkLine(ScanSource& source, std::FILE* console,
                                             const char* format, ...) {
    // The counters belong to the caller and carry over from track to track: with kShown at 20, the
    // 21st line of the run is the first to be counted and not printed.
    if (source.lines != nullptr && source.lines->printed >= ChunkLines::kShown) {
        ++source.lines->unprinted;
        return;
    }
    if (source.lines != nullptr) {
        ++source.lines->printed;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(console, format, arguments);
    va_end(arguments);
}

// Reads `values` 16-bit values and appends their bytes; false when the input ends first.
bool ReadValues(PcmReader& reader, std::uint64_t values, std::vector<unsigned char>& out) {
    for (std::uint64_t i = 0; i < values; ++i) {
        std::int16_t v;
        if (!reader.Read(v)) {
            return false;
        }
        // Going through the unsigned type restores the file's byte order without sign extension:
        // -2 becomes 0xFFFE and is stored as FE, then FF.
        const auto bits = static_cast<std::uint16_t>(v);
        out.push_back(static_cast<unsigned char>(bits & 0xFF));
        out.push_back(static_cast<unsigned char>(bits >> 8));
    }
    return true;
}

// The chunk identifier as printed: four characters, a zero byte ends it early.
std::string IdentifierText(const unsigned char* id) {
    std::string text;
    for (int i = 0; i < 4 && id[i] != 0; ++i) {
        text.push_back(static_cast<char>(id[i]));
    }
    return text;
}

std::string FormatName(std::uint16_t tag) {
    switch (tag) {
    case 1:
        return "integer PCM";
    case 3:
        return "IEEE float";
    case 6:
        return "A-law";
    case 7:
        return "mu-law";
    case 0x55:
        return "MPEG layer 3";
    case kFormatExtensible:
        return "extensible";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "format tag 0x%04X", tag);
        return text;
    }
    }
}

std::string Describe(const char* kind, unsigned channels, unsigned bits, std::uint32_t rate) {
    char text[256];
    std::snprintf(text, sizeof text, "%s, %u channel%s, %u bits, %" PRIu32 " Hz", kind, channels,
                  channels == 1 ? "" : "s", bits, rate);
    return text;
}

// Checks the format chunk; returns an empty text when it is 16-bit stereo integer PCM.
std::string CheckFormat(const unsigned char* data, std::uint32_t size, StatedFormat& format) {
    char text[256];
    // The fields read below reach up to offset 15, so a shorter chunk has to be turned away before
    // any of them is touched.
    if (size < 16) {
        std::snprintf(text, sizeof text, "a format chunk of only %u bytes", size);
        return text;
    }
    const std::uint16_t tag = Little16(data);
    const std::uint16_t channels = Little16(data + 2);
    const std::uint32_t rate = Little32(data + 4);
    const std::uint16_t bits = Little16(data + 14);
    std::string kind = FormatName(tag);
    bool pcm = tag == kFormatPcm;
    if (tag == kFormatExtensible) {
        // The sub-format GUID fills offsets 24 to 39. The size test comes first so that a shorter
        // extensible chunk is never compared past its end.
        pcm = size >= 40 && std::memcmp(data + 24, kPcmSubFormat, sizeof kPcmSubFormat) == 0;
        kind = pcm ? "extensible integer PCM" : "extensible, not integer PCM";
    }
    if (!pcm || channels != 2 || bits != 16 || rate == 0) {
        return Describe(kind.c_str(), channels, bits, rate);
    }
    // Filled in only for an accepted format; after a refusal the defaults remain and stated keeps
    // its value.
    format.stated = true;
    format.channels = channels;
    format.bits = bits;
    format.rate = rate;
    return {};
}

// The chunks of one track after its 12-byte file header, up to the "data" chunk header.
void ScanChunks(ScanSource& reader, std::FILE* console, const std::string& inputName,
                InputHeader& header) {
    std::vector<unsigned char>& bytes = header.copiedBytes;
    // Both callers have made sure of the file header identifier, so anything other than "RIFF"
    // here is RF64 or BW64.
    const bool sizesInDs64 = !IsId(bytes.data(), "RIFF");
    std::optional<std::uint64_t> ds64DataSize;
    for (;;) {
        // Kept as an offset, not a pointer, because the vector may move its storage when the next
        // bytes are appended.
        const std::size_t chunkStart = bytes.size();
        if (!ReadValues(reader, 4, bytes)) {
            header.error =
                inputName + " ends inside its RIFF/WAVE header, before the \"data\" chunk";
            return;
        }
        unsigned char id[4];
        std::memcpy(id, bytes.data() + chunkStart, 4);
        const std::uint32_t size = Little32(bytes.data() + chunkStart + 4);
        const std::string name = IdentifierText(id);
        if (IsId(id, "data")) {
            std::uint64_t audio = size;
            // All three conditions are needed: a real 32-bit size in an RF64 file stands as it is.
            // Without a "ds64" chunk before "data" the marker itself remains as the size, and
            // IsPlaceholderSize accepts it as an unknown length.
            if (sizesInDs64 && size == kSizeInDs64 && ds64DataSize) {
                audio = *ds64DataSize;
            }
            ChunkLine(reader, console,
                      "Encountered RIFF/WAVE header \"%s\", processing %" PRIu64 " bytes\n",
                      name.c_str(), audio);
            header.audioBytes = audio;
            return;
        }
        ChunkLine(reader, console, "Encountered RIFF/WAVE header \"%s\", copying %u bytes\n",
                  name.c_str(), size);
        // The data and, for an odd size, the pad byte that follows it; held until the output
        // opens, so their amount is bounded before a byte of them is read.
        const std::uint64_t held = (static_cast<std::uint64_t>(size) + 1) / 2 * 2;
        // The sum counts the file header and all earlier chunks too, so many small chunks meet the
        // same limit as one large one. A size of 5 is held as 6 bytes; the 64-bit arithmetic keeps
        // a size of 0xFFFFFFFF from wrapping to 0 when it is rounded up.
        if (bytes.size() + held > kMaxHeldChunkBytes) {
            char text[160];
            std::snprintf(text, sizeof text,
                          " has a \"%s\" chunk of %u bytes before its audio data; at most %" PRIu64
                          " bytes of chunks are taken before the \"data\" chunk",
                          name.c_str(), size, kMaxHeldChunkBytes);
            header.error = inputName + text;
            return;
        }
        const std::size_t dataStart = bytes.size();
        if (!ReadValues(reader, held / 2, bytes)) {
            header.error =
                inputName + " ends inside its \"" + name + "\" chunk, before the \"data\" chunk";
            return;
        }
        // The chunk begins with two 64-bit sizes, the file's and then the audio's, so the second
        // sits at offset 8 and needs at least 16 bytes of data.
        if (sizesInDs64 && IsId(id, "ds64") && size >= 16) {
            ds64DataSize = Little64(bytes.data() + dataStart + 8);
        }
        // Only the first "fmt " chunk is examined, since an unsuitable one ends the scan; any
        // later one is copied without a check. A file that has none keeps the default format and
        // passes.
        if (!header.format.stated && IsId(id, "fmt ")) {
            const std::string problem = CheckFormat(bytes.data() + dataStart, size, header.format);
            if (!problem.empty()) {
                header.error = inputName + " is not a 16-bit stereo PCM file (found " + problem +
                               "); Quorvane needs 2-channel 16-bit integer PCM";
                return;
            }
            if (header.format.rate < kMinSampleRate) {
                // The loudness meter and the chain's filters are undefined this low.
                char text[128];
                std::snprintf(text, sizeof text,
                              " states a sample rate of %u Hz; Quorvane takes at least %u Hz",
                              header.format.rate, kMinSampleRate);
                header.error = inputName + text;
                return;
            }
            if (header.format.rate > kMaxSampleRate) {
                // The chain and the transmitter size their filters and symbol tables by the
                // rate: a header stating gigahertz would cost seconds and hundreds of MiB.
                char text[128];
                std::snprintf(text, sizeof text,
                              " states a sample rate of %u Hz; Quorvane takes at most %u Hz",
                              header.format.rate, kMaxSampleRate);
                header.error = inputName + text;
                return;
            }
            // The conversion is exact: the limit above keeps the rate far below 2^24, up to where
            // a float holds every whole number.
            header.sampleRate = static_cast<float>(header.format.rate);
        }
    }
}

} // namespace

void ChunkLines::PrintCount(std::FILE* console) const {
    if (unprinted > 0) {
        std::fprintf(console,
                     "... and %" PRIu64 " more RIFF/WAVE headers encountered (not shown)\n",
                     unprinted);
    }
}

InputHeader ScanInputHeader(PcmReader& reader, std::FILE* console, const std::string& inputName,
                            ChunkLines* lines) {
    InputHeader header;
    std::vector<unsigned char>& bytes = header.copiedBytes;
    // Six values are the 12 bytes of a file header: identifier, size and "WAVE".
    const bool complete = ReadValues(reader, 6, bytes);
    // Short input is filled up with zeros so that the comparisons below stay inside the vector;
    // complete remembers that the bytes were not all real.
    bytes.resize(12, 0);
    const bool wave = complete && std::memcmp(bytes.data() + 8, "WAVE", 4) == 0;
    if (wave && IsId(bytes.data(), "RIFX")) {
        header.error = inputName + " is a big-endian RIFX file; Quorvane needs little-endian "
                                   "16-bit stereo PCM (RIFF/WAVE, RF64 or BW64)";
        return header;
    }
    if (!(wave && IsFileHeaderId(bytes.data()))) {
        // Input that breaks off after a file header identifier is refused as a truncated file.
        // Twelve full bytes that start with "RIFF" but lack "WAVE" count as raw audio, as does
        // short input that starts with anything else.
        if (IsFileHeaderId(bytes.data()) && !complete) {
            header.error = inputName + " ends inside its RIFF/WAVE header";
            return header;
        }
        std::fputs("No RIFF/WAVE header found, assuming raw PCM data.\n", console);
        // Nothing is to be copied as a header here: the bytes probed are audio, and isWave stays
        // false to say so.
        bytes.clear();
        return header;
    }
    header.isWave = true;
    ScanSource source{reader};
    source.lines = lines;
    ScanChunks(source, console, inputName, header);
    return header;
}

InputHeader ScanTrackHeader(PcmReader& reader, std::FILE* console, const std::string& inputName,
                            const unsigned char* fileHeader, std::size_t headerBytes,
                            ChunkLines* lines) {
    InputHeader header;
    header.isWave = true;
    header.copiedBytes.assign(fileHeader, fileHeader + 12);
    // headerBytes must be at least 12, or the unsigned subtraction wraps. The mask rounds down to
    // whole values: 36 bytes leave 24 held, which is a "fmt " chunk header and its first 16 bytes.
    // The held bytes are not copied, so fileHeader must stay valid until the scan returns.
    ScanSource source{reader, fileHeader + 12, (headerBytes - 12) & ~std::size_t{1}, lines};
    ScanChunks(source, console, inputName, header);
    return header;
}

bool IsStreamedTrackStart(const unsigned char* bytes) {
    if (!IsId(bytes, "RIFF") || !IsId(bytes + 8, "WAVE") || !IsId(bytes + 12, "fmt ")) {
        return false;
    }
    const std::uint32_t size = Little32(bytes + 16);
    const unsigned char* format = bytes + 20;
    const std::uint16_t channels = Little16(format + 2);
    const std::uint32_t rate = Little32(format + 4);
    const std::uint32_t byteRate = Little32(format + 8);
    const std::uint16_t blockAlign = Little16(format + 12);
    const std::uint16_t bits = Little16(format + 14);
    // Zero fields are refused because they would satisfy the products below: with no channels, a
    // block align and byte rate of 0 would agree, as they do in a run of silence.
    if (size < 16 || size > 1024 || channels == 0 || rate == 0 || bits == 0) {
        return false;
    }
    // Bits are rounded up to whole bytes per sample: 16-bit stereo gives 2 * 2 = 4 bytes a frame,
    // and at 44100 Hz the byte rate must be 176400. The product is taken in 64 bits so that a
    // wrapped result cannot match by accident.
    const std::uint32_t frameBytes = channels * ((bits + 7u) / 8u);
    return blockAlign == frameBytes &&
           static_cast<std::uint64_t>(byteRate) == static_cast<std::uint64_t>(rate) * frameBytes;
}

bool IsPlaceholderSize(std::uint64_t audioBytes) {
    // The upper test has no end, so a genuine length of 2 GiB or more is also treated as unknown.
    return audioBytes == 0 || audioBytes >= 0x7FFFF000u;
}

Following ClassifyFollowing(const unsigned char* next8) {
    if (IsFileHeaderId(next8)) {
        return Following::fileHead;
    }
    for (const std::string_view id : kTrailingChunks) {
        // Every identifier in the table has four characters, which the fixed length relies on.
        // Only the first four of the eight bytes decide; the size after them is left to ChunkSize.
        if (std::memcmp(next8, id.data(), 4) == 0) {
            return Following::chunk;
        }
    }
    return Following::audio;
}

bool IsTrackHeader(const unsigned char* next12) {
    // Reads up to offset 11, so the 8 bytes that are enough for ClassifyFollowing are not enough
    // here.
    return IsFileHeaderId(next12) && IsId(next12 + 8, "WAVE");
}

std::uint32_t ChunkSize(const unsigned char* header) {
    return Little32(header + 4);
}

std::string FormatMismatch(const StatedFormat& first, const StatedFormat& later, int track,
                           const std::string& inputName) {
    // The stated flag is not compared: a track without a "fmt " chunk takes part with the defaults
    // of 2 channels, 16 bits and 44100 Hz, and so agrees with a first track that states just
    // these.
    if (first.channels == later.channels && first.bits == later.bits && first.rate == later.rate) {
        return {};
    }
    return inputName + ": track " + std::to_string(track) + " is " +
           Describe("PCM", later.channels, later.bits, later.rate) + ", the first track " +
           Describe("PCM", first.channels, first.bits, first.rate) + "; one run takes one format";
}

} // namespace quorvane
