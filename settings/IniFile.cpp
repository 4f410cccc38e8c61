#include "settings/IniFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Names hold no control characters: a line whose section or key has one is binary data, or
// UTF-16 read byte by byte, and no settings line.
bool IsName(std::string_view name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto code = static_cast<unsigned char>(c);
        return (code < 0x20 && c != '\t') || code == 0x7F;
    });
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

class Descriptor {
public:
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

std::optional<IniFile> Refuse(std::string* reason, const char* why) {
    if (reason != nullptr) {
        *reason = why;
    }
    return std::nullopt;
}

// Sorts a text without sections: UTF-16 saved without a byte order mark has a zero in every
// other byte of its ASCII part; a text file holds no other control bytes than line ends and
// tabs (and the end-of-file mark of old editors).
IniFile::Content Classify(std::string_view text) {
    std::size_t zerosEven = 0;
    std::size_t zerosOdd = 0;
    std::size_t controls = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0) {
            ++(i % 2 == 0 ? zerosEven : zerosOdd);
        } else if (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t' && byte != 0x1A) {
            ++controls;
        }
    }
    const std::size_t units = text.size() / 2;
    if (units > 0 && (zerosEven * 10 >= units * 9 || zerosOdd * 10 >= units * 9)) {
        return IniFile::Content::utf16WithoutMark;
    }
    if (zerosEven + zerosOdd + controls > 0) {
        return IniFile::Content::binary;
    }
    return IniFile::Content::text;
}

} // namespace

std::optional<IniFile> IniFile::Load(const std::string& path, std::string* reason) {
    // Without waiting: opening a FIFO that nobody writes would block for good.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) {
        return Refuse(reason, std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) {
        return Refuse(reason, std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return Refuse(reason, S_ISDIR(status.st_mode) ? "it is a directory" : "not a regular file");
    }
    // One byte more than the limit tells a file that is too long, even one that grows.
    std::string text;
    char chunk[16384];
    while (text.size() <= kMaxFileBytes) {
        const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return Refuse(reason, std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    if (text.size() > kMaxFileBytes) {
        return Refuse(reason, "longer than 1 MiB, too long for a settings file");
    }
    return Parse(text);
}

IniFile IniFile::Parse(std::string_view text) {
    // Editors on Windows may save the file as UTF-16 or start it with a UTF-8 byte order mark.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
        const std::string converted = Utf16ToUtf8(text.substr(2), text[0] == '\xFE');
        return Parse(converted);
    }
    IniFile ini;
    const std::string_view whole = text;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    Section* current = nullptr;
    int lineNumber = 0;
    std::size_t pendingComments = 0; // comments still waiting for the line they stand before
    const auto anchorComments = [&](std::string_view section, std::string_view key) {
        for (std::size_t i = ini.comments.size() - pendingComments; i < ini.comments.size(); ++i) {
            ini.comments[i].section = section;
            ini.comments[i].key = key;
            ini.comments[i].anchored = true;
        }
        pendingComments = 0;
    };
    while (!text.empty()) {
        // LF, CR LF and a lone CR (old Mac editors) all end a line.
        const std::size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end != std::string_view::npos && text[end] == '\r' && end + 1 < text.size() &&
            text[end + 1] == '\n') {
            ++next;
        }
        text.remove_prefix(next);
        ++lineNumber;
        line = Trim(line);
        if (line.empty()) {
            continue;
        }
        if (line.front() == ';') {
            ini.comments.push_back(Comment{std::string(line), {}, {}, false});
            ++pendingComments;
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            const std::string_view name = Trim(line.substr(
                1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            if (!IsName(name)) {
                current = nullptr; // its keys belong to no section
                continue;
            }
            ini.sections.push_back(Section{std::string(name), {}, lineNumber});
            current = &ini.sections.back();
            anchorComments(current->name, {});
            continue;
        }
        const std::size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos) {
            continue; // keys before any section and lines without "=" carry nothing
        }
        const std::string_view key = Trim(line.substr(0, equals));
        if (key.empty() || !IsName(key)) {
            continue;
        }
        current->entries.push_back(
            Entry{std::string(key), std::string(Trim(line.substr(equals + 1))), lineNumber});
        anchorComments(current->name, key);
    }
    if (ini.sections.empty()) {
        ini.content = Classify(whole);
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
