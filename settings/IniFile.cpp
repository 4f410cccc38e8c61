#include "settings/IniFile.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace quorvane {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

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

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

std::optional<IniFile> IniFile::Load(const std::string& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return std::nullopt;
    }
    std::string text;
    char chunk[16384];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        text.append(chunk, got);
        if (got < sizeof chunk) {
            break;
        }
    }
    // A directory opens on some systems but fails to read.
    if (std::ferror(file.get()) != 0) {
        return std::nullopt;
    }
    return Parse(text);
}

IniFile IniFile::Parse(std::string_view text) {
    IniFile ini;
    // Editors on Windows may start the file with a UTF-8 byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    Section* current = nullptr;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line = Trim(line);
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            const std::string_view name = Trim(line.substr(
                1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            ini.sections.push_back(Section{std::string(name), {}});
            current = &ini.sections.back();
            continue;
        }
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
    const std::size_t copied = std::min(value.size(), static_cast<std::size_t>(size - 1));
    std::copy_n(value.data(), copied, buffer);
    buffer[copied] = '\0';
    return static_cast<int>(copied);
}

} // namespace quorvane
