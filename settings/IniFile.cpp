/*
 * Turns INI text into a list of sections with their entries and answers lookups by scanning that
 * list. Load reads the bytes under a size cap and passes them to Parse, which brings UTF-16 to
 * UTF-8 first and then cuts the text line by line, adding entries to the section opened last.
 * Value searches in file order, so the first match wins, and GetString copies what Value finds
 * into a caller's buffer.
 */
#include "settings/IniFile.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace quorvane {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Narrows the view without copying, so the result lives only as long as the text behind it. A
// carriage return is not a blank here; Parse takes it off beforehand.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged, so names in other
// scripts must match exactly.
char FoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) {
            return false;
        }
    }
    return true;
}

// UTF-16 text (after its byte order mark) as UTF-8; an unpaired surrogate becomes U+FFFD and a
// trailing odd byte is dropped.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    std::string text;
    text.reserve(bytes.size() / 2);
    // Needs at + 1 inside the text; both callers check this before the call.
    const auto unit = [&](std::size_t at) {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return bigEndian ? (first << 8) | second : (second << 8) | first;
    };
    const auto append = [&](unsigned code) {
        if (code < 0x80) {
            text.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (code >> 6)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            text.push_back(static_cast<char>(0xE0 | (code >> 12)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xF0 | (code >> 18)));
            text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    };
    constexpr unsigned kReplacement = 0xFFFD;
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
        const unsigned code = static_cast<unsigned>(unit(at));
        if (code >= 0xD800 && code < 0xDC00 && at + 3 < bytes.size()) {
            const unsigned low = static_cast<unsigned>(unit(at + 2));
            if (low >= 0xDC00 && low < 0xE000) {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0
                // 9F 98 80.
                append(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low half; the loop's own step then passes the high half.
                at += 2;
                continue;
            }
        }
        // Only the unpaired unit is replaced; the unit after it is read afresh in the next round.
        append(code >= 0xD800 && code < 0xE000 ? kReplacement : code);
    }
    return text;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

std::optional<IniFile> IniFile::Load(const std::string& path) {
    // Binary mode keeps the bytes as stored; newline translation would upset UTF-16 pairs.
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return std::nullopt;
    }
    // One byte more than the limit tells a file that is too long (or endless, as /dev/zero).
    std::string text;
    char chunk[16384];
    // After 64 full chunks the size equals the limit and one more read follows: it returns 0 bytes
    // for a file of exactly that length, which is accepted.
    while (text.size() <= kMaxFileBytes) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        text.append(chunk, got);
        if (got < sizeof chunk) {
            break;
        }
    }
    // A directory opens on some systems but fails to read.
    if (std::ferror(file.get()) != 0 || text.size() > kMaxFileBytes) {
        return std::nullopt;
    }
    return Parse(text);
}

IniFile IniFile::Parse(std::string_view text) {
    // Editors on Windows may save the file as UTF-16 or start it with a UTF-8 byte order mark.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
        // UTF-8 never contains the bytes FE or FF, so the inner call cannot take this branch
        // again. The result owns copies of its strings and may outlive the converted text.
        const std::string converted = Utf16ToUtf8(text.substr(2), text[0] == '\xFE');
        return Parse(converted);
    }
    IniFile ini;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    Section* current = nullptr;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and the loop would never finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Must come before Trim, or blanks in front of the carriage return would stay in the
        // value.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line = Trim(line);
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // For "[Common]" the bracket is at 7, so 6 characters are taken. Without a closing
            // bracket the rest of the line is the name; text after the bracket is ignored.
            const std::string_view name = Trim(line.substr(
                1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            ini.sections.push_back(Section{std::string(name), {}});
            // Taken anew after each push_back, since growth of the vector may move the sections.
            current = &ini.sections.back();
            continue;
        }
        // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c".
        const std::size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos) {
            continue; // keys before any section and lines without "=" carry nothing
        }
        const std::string_view key = Trim(line.substr(0, equals));
        if (key.empty()) {
            continue;
        }
        current->entries.push_back(
            Entry{std::string(key), std::string(Trim(line.substr(equals + 1)))});
    }
    return ini;
}

// The view points into this object's strings and is valid only while they exist.
std::string_view IniFile::Value(std::string_view section, std::string_view key) const {
    for (const Section& candidate : sections) {
        if (!SameName(candidate.name, section)) {
            continue;
        }
        for (const Entry& entry : candidate.entries) {
            if (SameName(entry.key, key)) {
                return entry.value;
            }
        }
        return {}; // only the first section of that name counts
    }
    return {};
}

int IniFile::GetString(std::string_view section, std::string_view key, char* buffer,
                       int size) const {
    if (size <= 0) {
        return 0;
    }
    const std::string_view value = Value(section, key);
    // One place is kept for the terminator: size 8 and a value of 9 characters copy 7. The check
    // above keeps size - 1 from going negative before the cast.
    const std::size_t copied = std::min(value.size(), static_cast<std::size_t>(size - 1));
    std::copy_n(value.data(), copied, buffer);
    buffer[copied] = '\0';
    return static_cast<int>(copied);
}

} // namespace quorvane
