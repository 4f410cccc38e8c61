#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small INI reader with the lookup rules of the settings file format: section and key names
// match without regard to letter case (ASCII), the first matching section and, inside it, the
// first matching key win, blanks around keys and values are trimmed, a key with an empty value
// counts as missing, and lines starting with ";" are comments. Lines may end in LF or CR LF.
// Text may be UTF-8 (with or without a byte order mark) or UTF-16 with a byte order mark.
// Independent of the process locale. Immutable after loading; reading is thread-safe.

namespace quorvane {

class IniFile {
public:
    // Longest file read as settings; anything longer is no settings file.
    static constexpr std::size_t kMaxFileBytes = 1 << 20;

    // Reads the file at path, as given (a bare name is looked up in the current directory).
    // Empty when the file cannot be opened or read or is longer than kMaxFileBytes; any other
    // file parses, unusable lines are skipped.
    static std::optional<IniFile> Load(const std::string& path);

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

private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    std::vector<Section> sections; // in file order, duplicates kept (the first one is used)
};

} // namespace quorvane
