#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small INI reader with the lookup rules of the settings file format: section and key names
// match without regard to letter case (ASCII), the first matching section and, inside it, the
// first matching key win, blanks around keys and values are trimmed, a key with an empty value
// counts as missing, and lines starting with ";" are comments. Lines may end in LF, CR LF or
// CR alone. Text may be UTF-8 (with or without a byte order mark) or UTF-16 with a byte order
// mark. Independent of the process locale. Immutable after loading; reading is thread-safe.

namespace quorvane {

class IniFile {
public:
    // Longest file read as settings; anything longer is no settings file.
    static constexpr std::size_t kMaxFileBytes = 1 << 20;

    // Reads the file at path, as given (a bare name is looked up in the current directory).
    // Empty when the file cannot be opened or read, is not a regular file (a FIFO, a device
    // or a directory: opened without waiting, never read) or is longer than kMaxFileBytes;
    // reason, when given, then receives why ("No such file or directory", "not a regular
    // file"). Any other file parses, unusable lines are skipped.
    static std::optional<IniFile> Load(const std::string& path, std::string* reason = nullptr);

    // Parses INI text held in memory.
    static IniFile Parse(std::string_view text);

    // Copies the value of section / key into buffer, cut to size - 1 characters and terminated,
    // and returns the number of characters copied; a missing key copies the empty text and
    // returns 0. Nothing is written when size is 0 or less.
    int GetString(std::string_view section, std::string_view key, char* buffer, int size) const;

    // The whole value of section / key; empty when missing.
    std::string_view Value(std::string_view section, std::string_view key) const;

    // False for a text without a single "[section]" line: whatever it is, it holds no settings.
    bool HasSections() const { return !sections.empty(); }

    // What a text without sections looks like, so that the user can be told how to mend it.
    enum class Content : std::uint8_t {
        text,
        utf16WithoutMark, // every other byte zero: UTF-16 saved without its byte order mark
        binary,           // control bytes that no text file holds
    };
    Content Kind() const { return content; }

    struct Entry {
        std::string key;
        std::string value;
        int line = 0; // in the file, from 1
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        int line = 0;
    };
    // Every section in file order, duplicates kept (lookups use the first one).
    const std::vector<Section>& Sections() const { return sections; }

    // Comment lines and the line each one stands before: a section, or a key inside one
    // (key empty for the section line itself). Comments after the last line have no anchor.
    struct Comment {
        std::string text; // the whole line, ";" included
        std::string section;
        std::string key;
        bool anchored = false;
    };
    const std::vector<Comment>& Comments() const { return comments; }

private:
    std::vector<Section> sections;
    std::vector<Comment> comments;
    Content content = Content::text;
};

} // namespace quorvane
