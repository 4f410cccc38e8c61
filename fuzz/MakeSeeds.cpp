// Writes the seed corpus of each fuzz target and the settings dictionary, all generated here
// so that no binary file is kept and the seeds follow the key table and the stream formats:
//
//   quorvane_fuzz_seeds DIRECTORY
//
// creates DIRECTORY/{stream,settings,chain,rds}/ and DIRECTORY/settings.dict.

#include "settings/SettingsFile.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsRecord.h"
#include "settings/StartupEnvironment.h"
#include "tools/ProgrammeSignal.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

// Any failure ends the whole program, so a run that reports success has opened and written each
// file. An empty vector passes the check too: fwrite returns 0, which equals its size, and a file
// of length 0 remains, as empty.rec needs.
void Write(const fs::path& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(file);
}

void Put(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// Least significant byte first, whatever the byte order of the machine: 44100 (0xAC44) becomes 44
// AC 00 00.
void Put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

void Put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

// The size field counts the data alone, without the zero that pads an odd length, and the pad
// keeps the next chunk at an even offset. Five bytes of data give a size of 5 and six bytes after
// it.
void Chunk(Bytes& out, std::string_view id, const Bytes& data) {
    Put(out, id);
    Put32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) {
        out.push_back(0);
    }
}

// The 16-byte body of a PCM format chunk, tag 1. The byte rate and the frame size are derived, so
// they agree with the other fields: 2 channels, 44100 Hz and 16 bits give 176400 and 4. The
// product before the division has to stay within 32 bits.
Bytes Format(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes f;
    Put16(f, 1);
    Put16(f, channels);
    Put32(f, rate);
    Put32(f, rate * channels * bits / 8);
    Put16(f, static_cast<std::uint16_t>(channels * bits / 8));
    Put16(f, bits);
    return f;
}

// A few hundred values of the test programme: enough to pass the block stage.
Bytes Audio(std::size_t values) {
    const std::vector<std::int16_t> programme = quorvane::MakeProgramme(0.01, 44100);
    Bytes audio;
    // The request is cut to what the programme holds, so a caller takes the length from the
    // returned bytes and not from the count it asked for.
    for (std::size_t i = 0; i < values && i < programme.size(); ++i) {
        Put16(audio, static_cast<std::uint16_t>(programme[i]));
    }
    return audio;
}

// RIFF header, chunks before "data", the data chunk with a stated size, then what follows.
Bytes Wave(const Bytes& before, const Bytes& audio, std::uint32_t stated, const Bytes& after = {},
           std::string_view riff = "RIFF") {
    Bytes w;
    Put(w, riff);
    // The RIFF size stays 0 in each of these seeds.
    Put32(w, 0);
    Put(w, "WAVE");
    w.insert(w.end(), before.begin(), before.end());
    Put(w, "data");
    // Written as given and not checked against the audio, which lets a caller state a placeholder
    // or a wrong length. No pad byte follows the audio either; Audio returns two bytes per value,
    // so later chunks still start at an even offset.
    Put32(w, stated);
    w.insert(w.end(), audio.begin(), audio.end());
    w.insert(w.end(), after.begin(), after.end());
    return w;
}

void StreamSeeds(const fs::path& dir) {
    const Bytes audio = Audio(400);
    const auto size = static_cast<std::uint32_t>(audio.size());
    Bytes fmt;
    Chunk(fmt, "fmt ", Format(2, 44100, 16));
    Write(dir / "raw.pcm", audio);
    // Five values less one byte: nine bytes, which are four values and the final odd byte that the
    // stream target expects to be copied.
    Bytes odd = Audio(5);
    odd.pop_back();
    Write(dir / "raw-odd.pcm", odd);
    Write(dir / "basic.wav", Wave(fmt, audio, size));
    Bytes list = fmt;
    // An odd length on purpose: a scan that forgets the pad byte looks for "data" one byte too
    // early.
    Chunk(list, "LIST", Bytes{'I', 'N', 'F', 'O', 'x'});
    Write(dir / "list-before-data.wav", Wave(list, audio, size));
    Bytes trailing;
    // Thirteen bytes, then five in the next chunk, so both chunks after the audio carry a pad
    // byte.
    Chunk(trailing, "LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'A', 'R', 'T', 1, 0, 0, 0, 'Q'});
    Chunk(trailing, "id3 ", Bytes{'I', 'D', '3', 4, 0});
    Write(dir / "chunks-after-data.wav", Wave(fmt, audio, size, trailing));
    // The second track is a complete file of its own, header included, directly behind the first
    // one's audio.
    Write(dir / "two-tracks.wav", Wave(fmt, audio, size, Wave(fmt, audio, size)));
    Write(dir / "placeholder-size.wav", Wave(fmt, audio, 0xFFFFFFFFu));
    // Half of the audio lies beyond the stated end of the data chunk.
    Write(dir / "short-size.wav", Wave(fmt, audio, size / 2));
    // This header differs from that of basic.wav only in the sample rate and the byte rate derived
    // from it; the audio is the same.
    Bytes rate48;
    Chunk(rate48, "fmt ", Format(2, 48000, 16));
    Write(dir / "rate-48000.wav", Wave(rate48, audio, size));
    Bytes mono;
    Chunk(mono, "fmt ", Format(1, 44100, 16));
    Write(dir / "mono.wav", Wave(mono, audio, size));
    Bytes ds64;
    // The 64-bit sizes go out as two 32-bit halves, the low one first. The real data length stands
    // here, while the data chunk itself states 0xFFFFFFFF, and the ds64 chunk comes ahead of the
    // format chunk as RF64 requires.
    Bytes sizes;
    Put32(sizes, 0);
    Put32(sizes, 0); // RIFF size
    Put32(sizes, size);
    Put32(sizes, 0); // data size
    Put32(sizes, 0);
    Put32(sizes, 0); // sample count
    Put32(sizes, 0); // table entries
    Chunk(ds64, "ds64", sizes);
    ds64.insert(ds64.end(), fmt.begin(), fmt.end());
    Write(dir / "rf64.wav", Wave(ds64, audio, 0xFFFFFFFFu, {}, "RF64"));
    Bytes truncated = Wave(fmt, {}, size);
    // Without audio the file ends in "data" and its four size bytes; taking six away leaves the
    // header broken off after "da".
    truncated.resize(truncated.size() - 6);
    Write(dir / "truncated-header.wav", truncated);
}

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

void SettingsSeeds(const fs::path& dir) {
    const quorvane::SettingsRecord defaults;
    Write(dir / "defaults.qvp", Text(quorvane::SettingsText(defaults)));
    Write(dir / "heavy.qvp",
          Text("[Quorvane Configuration]\nCPU usage - Quality=0\n[Noise Gate]\nEnabled=1\n"
               "[Stereo]\nStereo Image Enabled=1\nImage width amplifier=1.5\n"
               "Mono or stereo only=0.2\n[Output Filter]\nEnabled=1\n"));
    Write(dir / "fm.qvp", Text("[FM Transmitter]\r\nEnabled=1\r\nPre-emphasize=1\r\n"
                               "RDS encoder enabled=1\r\nRDS Alternative frequency 1=87.6\r\n"
                               "RDS RadioText Enabled=0\r\n"));
    // Blanks around the equals sign, a decimal comma, a section name in lower case, a comment
    // line, a band number of -1, and 1e39, which is beyond the largest float (about 3.4e38).
    Write(dir / "odd-values.qvp",
          Text("[common]\npre amplifier = 2,5\n[Noise Gate]\nEnabled= 1\n; comment\n"
               "[Multiband Compressor]\nMaximum volume - Band -1=1e39\nMode=Advanced\n"));
    // UTF-16 little-endian with its byte order mark, as Windows editors save it.
    Bytes utf16{0xFF, 0xFE};
    for (const char c : std::string_view("[Common]\r\nPost amplifier=0.5\r\n")) {
        // A zero high byte makes valid UTF-16 only because the text is plain ASCII.
        utf16.push_back(static_cast<unsigned char>(c));
        utf16.push_back(0);
    }
    Write(dir / "utf16.qvp", utf16);
    // Values that once lost a character between a write and a read: a NUL or a CR followed by
    // more text, and a recent-file name whose cut ends in a blank.
    constexpr char kNulInValue[] = "[FM Transmitter]\nRDS RadioText text=a \0b\n";
    // The explicit length carries the text past the NUL inside it; a view made from the pointer
    // alone would end there. The 1 taken off is the literal's own terminator.
    Write(dir / "nul-in-value.qvp", Text(std::string_view(kNulInValue, sizeof kNulInValue - 1)));
    Write(dir / "cr-in-value.qvp", Text("[FM Transmitter]\nRDS RadioText text=a \rb\n"));
    // The folder takes 9 characters and the x's 245, so the blank is character 255 and a cut after
    // that many ends in it. Changing either length moves the blank.
    Write(dir / "cut-recent-file.qvp",
          Text("[Presets]\nRecent file 1=C:\\Music\\" + std::string(245, 'x') + " y.qvp\n"));
    // The forms a station types: hex PI, on/off words, words in any case, names misspelt,
    // CR-only line ends, comments.
    Write(dir / "typed.qvp",
          Text("; morning\r[Comon]\rPre amplifer=2\r[FM Transmitter]\rRDS PI=0xC201\r"
               "Enabled=yes\rStereo encoder enabled=On\rRDS PS text=2s:Caf\xC3\xA9 FM\r"
               "[direct soundcard access]\rsend to winamp=silence\rVolume=1,5\r"));
}

// Chain records: key index (16 bits), number, value selector, 32 value bits.
void ChainSeeds(const fs::path& dir) {
    const auto keys = quorvane::SettingsKeys();
    // Looks a key up by its names when the seeds are made, so the records follow the table when
    // its entries move. A name that is not found stops the program, so a renamed key cannot
    // quietly drop out of a seed.
    auto indexOf = [&](std::string_view section, std::string_view key) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].section == section && keys[i].key == key) {
                return static_cast<std::uint16_t>(i);
            }
        }
        // The views need not end in a NUL, so their lengths are passed along as the precision.
        std::fprintf(stderr, "no key [%.*s] %.*s\n", static_cast<int>(section.size()),
                     section.data(), static_cast<int>(key.size()), key.data());
        std::exit(1);
    };
    struct Record {
        std::string_view section;
        std::string_view key;
        std::uint8_t selector;
        std::uint32_t bits;
    };
    // Each record takes eight bytes, and the number byte is 0 in all of them: the three records of
    // fm-on.rec make 24 bytes.
    auto write = [&](const char* name, std::initializer_list<Record> records) {
        Bytes out;
        for (const Record& r : records) {
            Put16(out, indexOf(r.section, r.key));
            out.push_back(0);
            out.push_back(r.selector);
            Put32(out, r.bits);
        }
        Write(dir / name, out);
    };
    // Selector 2 gives 1 (on), 14 and above the key's range or the raw bits.
    write("fm-on.rec", {{"FM Transmitter", "Enabled", 2, 0},
                        {"FM Transmitter", "Stereo encoder enabled", 2, 0},
                        {"FM Transmitter", "RDS encoder enabled", 2, 0}});
    write("loud.rec", {{"Common", "Pre amplifier", 13, 0},
                       {"Multiband Compressor", "Enabled", 2, 0},
                       {"Final Limiter", "Enabled", 2, 0}});
    write("extremes.rec", {{"Common", "Post amplifier", 4, 0},
                           {"Noise Gate", "Enabled", 2, 0},
                           {"Stereo", "Image width amplifier", 6, 0}});
    write("empty.rec", {});
}

void RdsSeeds(const fs::path& dir) {
    auto seed = [&](const char* name, std::string_view script, std::string_view file = {}) {
        Bytes out;
        Put32(out, 1700000000u * 2); // the clock start, shifted as the target reads it
        // The upper half of the eight-byte clock start; without it the target would take the steps
        // and the script from the wrong offsets.
        Put32(out, 0);
        for (int i = 0; i < 8; ++i) {
            // The steps run 1, 9, 17 and so on to 57. The target counts them in units of 125 ms,
            // so the programme time moves on by 0.125 s to 7.125 s between frames.
            out.push_back(static_cast<unsigned char>(8 * i + 1)); // programme-time steps
        }
        Put(out, script);
        // The zero byte marks the end of the script, so a script here must not contain one. With
        // no file text it is left out, and the target then reads every file as empty.
        if (!file.empty()) {
            out.push_back(0);
            Put(out, file);
        }
        Write(dir / name, out);
    };
    seed("default-ps.txt", quorvane::DefaultPsScript());
    seed("default-rt.txt", quorvane::DefaultRadioTextScript());
    seed("timing.txt", "<1=1.5s,2..-2=2t,-1=1.5s:A LONG SCROLLING TEXT/2s:HELLO");
    seed("split.txt", "|:THE QUICK FOX/||:A B /<<:ABCDEFGHIJ/a:b:c");
    // The file text itself names a file, and the target answers each name with the same text, so
    // the inclusion never ends by itself. The name starting with '?' takes the path of a missing
    // file.
    seed("fields.txt", "\\T02h\\:\\T02m\\:\\T02s/\\D2y-\\D02m-\\D02d \\TA\\Ta\\T9U");
    seed("files.txt", "\\F\"ps.txt\"/\\RD\"now.txt\"/\\W\"title\"/\\F\"?missing\"",
         "NOW: /\\F\"self\"");
}

std::string Escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Builds the dictionary, one quoted token to a line. The set drops the repeats, since a section
// comes up once for each of its keys, and its sorted order makes the file the same on every run.
void SettingsDictionary(const fs::path& path) {
    std::set<std::string> tokens{"[", "]", "=", "\r\n", ";", "%d", "\xEF\xBB\xBF", "\xFF\xFE"};
    for (const quorvane::SettingKey& entry : quorvane::SettingsKeys()) {
        tokens.insert("[" + std::string(entry.section) + "]");
        tokens.insert(entry.KeyName(0) + "=");
        for (const quorvane::SettingWord& word : entry.words) {
            tokens.insert(std::string(word.text));
        }
    }
    std::string text;
    for (const std::string& token : tokens) {
        text += "\"";
        for (const char c : token) {
            char escaped[8];
            // The casts matter where char is signed: a byte such as 0xEF would otherwise be
            // negative and print with extra F digits. The line end token comes out as \x0D\x0A,
            // and four characters with their terminator fit the buffer.
            if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
                std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
                text += escaped;
            } else {
                text += Escaped(std::string_view(&c, 1));
            }
        }
        text += "\"\n";
    }
    Write(path, Text(text));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: quorvane_fuzz_seeds DIRECTORY\n", stderr);
        return 1;
    }
    const fs::path root = argv[1];
    // The directories have to exist before the seeds are written, because Write only opens files.
    // A second run is harmless to them: existing directories are accepted and files of the same
    // name are replaced.
    for (const char* target : {"stream", "settings", "chain", "rds"}) {
        fs::create_directories(root / target);
    }
    StreamSeeds(root / "stream");
    SettingsSeeds(root / "settings");
    ChainSeeds(root / "chain");
    RdsSeeds(root / "rds");
    SettingsDictionary(root / "settings.dict");
    return 0;
}
