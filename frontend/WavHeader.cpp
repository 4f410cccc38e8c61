#include "frontend/WavHeader.h"

#include "frontend/PcmStream.h"

#include <cstring>

namespace quorvane {
namespace {

constexpr std::uint32_t kPlaceholderSize = 0xFFFFFFFFu;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The KSDATAFORMAT_SUBTYPE_PCM GUID as it is stored in an extensible format chunk.
constexpr unsigned char kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::uint16_t Little16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Little32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads `values` 16-bit values and appends their bytes; false when the input ends first.
bool ReadValues(PcmReader& reader, std::uint64_t values, std::vector<unsigned char>& out) {
    for (std::uint64_t i = 0; i < values; ++i) {
        std::int16_t v;
        if (!reader.Read(v)) {
            return false;
        }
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

// Checks the format chunk; returns an empty text when it is 16-bit stereo integer PCM.
std::string CheckFormat(const unsigned char* data, std::uint32_t size, float& sampleRate) {
    char text[256];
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
        pcm = size >= 40 && std::memcmp(data + 24, kPcmSubFormat, sizeof kPcmSubFormat) == 0;
        kind = pcm ? "extensible integer PCM" : "extensible, not integer PCM";
    }
    if (!pcm || channels != 2 || bits != 16 || rate == 0) {
        std::snprintf(text, sizeof text, "%s, %u channel%s, %u bits, %u Hz", kind.c_str(), channels,
                      channels == 1 ? "" : "s", bits, rate);
        return text;
    }
    sampleRate = static_cast<float>(rate);
    return {};
}

} // namespace

InputHeader ScanInputHeader(PcmReader& reader, std::FILE* console, const std::string& inputName,
                            std::optional<std::uint64_t> fileSize) {
    InputHeader header;
    std::vector<unsigned char>& bytes = header.copiedBytes;
    const bool complete = ReadValues(reader, 6, bytes);
    bytes.resize(12, 0);
    const bool riff = std::memcmp(bytes.data(), "RIFF", 4) == 0;
    if (!(riff && complete && std::memcmp(bytes.data() + 8, "WAVE", 4) == 0)) {
        if (riff && !complete) {
            header.error = inputName + " ends inside its RIFF/WAVE header";
            return header;
        }
        std::fputs("No RIFF/WAVE header found, assuming raw PCM data.\n", console);
        bytes.clear();
        return header;
    }
    header.isWave = true;

    bool formatSeen = false;
    for (;;) {
        const std::size_t chunkStart = bytes.size();
        if (!ReadValues(reader, 4, bytes)) {
            header.error =
                inputName + " ends inside its RIFF/WAVE header, before the \"data\" chunk";
            return header;
        }
        unsigned char id[4];
        std::memcpy(id, bytes.data() + chunkStart, 4);
        const std::uint32_t size = Little32(bytes.data() + chunkStart + 4);
        const std::string name = IdentifierText(id);
        if (std::memcmp(id, "data", 4) == 0) {
            std::fprintf(console, "Encountered RIFF/WAVE header \"%s\", processing %u bytes\n",
                         name.c_str(), size);
            const std::uint64_t position = bytes.size();
            const bool placeholder = size == 0 || size == kPlaceholderSize;
            const bool pastEnd = fileSize && size > *fileSize - position;
            if (!placeholder && !pastEnd) {
                header.audioBytes = size;
            }
            return header;
        }
        std::fprintf(console, "Encountered RIFF/WAVE header \"%s\", copying %u bytes\n",
                     name.c_str(), size);
        const std::size_t dataStart = bytes.size();
        // The data and, for an odd size, the pad byte that follows it.
        if (!ReadValues(reader, (static_cast<std::uint64_t>(size) + 1) / 2, bytes)) {
            header.error =
                inputName + " ends inside its \"" + name + "\" chunk, before the \"data\" chunk";
            return header;
        }
        if (!formatSeen && std::memcmp(id, "fmt ", 4) == 0) {
            formatSeen = true;
            const std::string problem =
                CheckFormat(bytes.data() + dataStart, size, header.sampleRate);
            if (!problem.empty()) {
                header.error = inputName + " is not a 16-bit stereo PCM file (found " + problem +
                               "); Quorvane needs 2-channel 16-bit integer PCM";
                return header;
            }
        }
    }
}

} // namespace quorvane
