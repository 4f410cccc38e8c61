#include "settings/SettingsFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "settings/NumberText.h"
#include "settings/SettingsKeys.h"

namespace quorvane {

namespace {

// Texts start with this buffer and double it while the value may have been cut.
constexpr int kFirstTextBufferSize = 256;

constexpr float kStereoKeyMissing = 9999.0f;  // "Stereo" / "Enabled" scratch value when absent
constexpr float kShortestNoDataTime = 0.049f; // s; shorter "no data" times are ignored

// The whole value of a number, flag or word: it must be one as a whole, so it is not cut to
// the 31 characters that take part in the conversion.
std::optional<std::string> ReadShortValue(const IniFile& ini, std::string_view section,
                                          const std::string& key) {
    const std::string_view value = ini.Value(section, key);
    if (value.empty()) {
        return std::nullopt;
    }
    return std::string(value);
}

// Letter case aside, as the INI lookup compares names.
char FoldCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return FoldCase(x) == FoldCase(y);
           });
}

// Edits (insertions, deletions, substitutions) between two names, letter case aside.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = FoldCase(a[i - 1]) == FoldCase(b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known name nearest to `name`, when it is near enough to be a slip of the keyboard.
std::optional<std::string_view> Nearest(std::string_view name,
                                        const std::vector<std::string>& known) {
    constexpr std::size_t kLongestName = 100; // longer is no slip of the keyboard
    if (name.size() > kLongestName) {
        return std::nullopt;
    }
    std::optional<std::string_view> best;
    std::size_t bestDistance = 0;
    for (const std::string& candidate : known) {
        const std::size_t distance = EditDistance(name, candidate);
        if (!best || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    const std::size_t allowed = 2 + name.size() / 8;
    if (best && bestDistance <= allowed) {
        return best;
    }
    return std::nullopt;
}

// A value as the warnings show it: long ones cut, control characters as "?".
std::string Shown(std::string_view text) {
    constexpr std::size_t kShownLength = 40;
    std::string shown;
    for (const char c : text.substr(0, kShownLength)) {
        shown.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    }
    if (text.size() > kShownLength) {
        shown += "...";
    }
    return shown;
}

std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        c = FoldCase(c);
    }
    return folded;
}

// Warnings about sections and keys that no table entry knows, and about names that appear
// twice (readers use the first one, so the second is lost). A file of thousands of stray
// lines gets the first kListedNames of them and a count, in time linear in its lines.
void CheckNames(const IniFile& ini, std::vector<std::string>& warnings) {
    constexpr std::size_t kListedNames = 20;
    std::size_t found = 0;
    const auto report = [&](const auto& line) {
        if (++found <= kListedNames) {
            warnings.push_back(line());
        }
    };
    const std::span<const SettingKey> keys = SettingsKeys();
    std::vector<std::string> sectionNames;
    for (const SettingKey& entry : keys) {
        if (std::none_of(sectionNames.begin(), sectionNames.end(),
                         [&](const std::string& known) { return known == entry.section; })) {
            sectionNames.emplace_back(entry.section);
        }
    }
    std::unordered_map<std::string, int> sectionsSeen; // folded name -> its first line
    for (const IniFile::Section& section : ini.Sections()) {
        const auto seen = sectionsSeen.emplace(Folded(section.name), section.line);
        if (!seen.second) {
            const int earlierLine = seen.first->second;
            report([&] {
                return "Warning: [" + Shown(section.name) + "] appears again on line " +
                       std::to_string(section.line) + "; only the one on line " +
                       std::to_string(earlierLine) + " is read\n";
            });
            continue;
        }
        const auto known =
            std::find_if(sectionNames.begin(), sectionNames.end(),
                         [&](const std::string& name) { return SameName(name, section.name); });
        if (known == sectionNames.end()) {
            report([&] {
                std::string line = "Warning: unknown section [" + Shown(section.name) +
                                   "] on line " + std::to_string(section.line);
                if (const auto nearest = Nearest(section.name, sectionNames)) {
                    line += ", did you mean [" + std::string(*nearest) + "]?";
                }
                return line + "\n";
            });
            continue;
        }
        std::vector<std::string> keyNames;
        std::unordered_set<std::string> knownKeys;
        for (const SettingKey& entry : keys) {
            if (entry.section != *known) {
                continue;
            }
            for (int index = 0; index < entry.count; ++index) {
                keyNames.push_back(entry.KeyName(index));
                knownKeys.insert(Folded(keyNames.back()));
                knownKeys.insert(Folded(entry.WrittenName(index)));
            }
        }
        std::unordered_map<std::string, int> keysSeen;
        for (const IniFile::Entry& entry : section.entries) {
            std::string folded = Folded(entry.key);
            const bool isKnown = knownKeys.contains(folded);
            const auto seenKey = keysSeen.emplace(std::move(folded), entry.line);
            if (!seenKey.second) {
                const int earlierLine = seenKey.first->second;
                report([&] {
                    return "Warning: [" + std::string(*known) + "] " + Shown(entry.key) +
                           " appears again on line " + std::to_string(entry.line) +
                           "; only the one on line " + std::to_string(earlierLine) + " is read\n";
                });
                continue;
            }
            if (isKnown) {
                continue;
            }
            report([&] {
                std::string line = "Warning: [" + std::string(*known) + "] unknown key \"" +
                                   Shown(entry.key) + "\" on line " + std::to_string(entry.line);
                if (const auto nearest = Nearest(entry.key, keyNames)) {
                    line += ", did you mean \"" + std::string(*nearest) + "\"?";
                }
                return line + "\n";
            });
        }
    }
    if (found > kListedNames) {
        warnings.push_back("Warning: " + std::to_string(found - kListedNames) +
                           " more unknown or repeated names in the file are not listed\n");
    }
}

// RDS programme identification: hexadecimal as PI codes are written everywhere, "0x" and one
// to four hex digits or four hex digits with a letter among them ("C201"), or decimal.
std::optional<float> ParseProgrammeIdentification(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string_view digits = prefixed ? text.substr(2) : text;
    const bool hexDigits =
        !digits.empty() && digits.size() <= 4 &&
        std::all_of(digits.begin(), digits.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    const bool hasLetter = std::any_of(digits.begin(), digits.end(), [](char c) {
        return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (hexDigits && (prefixed || (digits.size() == 4 && hasLetter))) {
        int value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        return static_cast<float>(value);
    }
    if (prefixed) {
        return std::nullopt;
    }
    return ParseFloat(text);
}

// Reads a text of any length: when the copied count reaches the buffer size minus 2 the value
// may have been cut, so the buffer is doubled and the read repeated.
std::string ReadText(const IniFile& ini, std::string_view section, const std::string& key) {
    std::vector<char> buffer(kFirstTextBufferSize);
    for (;;) {
        const int size = static_cast<int>(buffer.size());
        const int copied = ini.GetString(section, key, buffer.data(), size);
        if (copied < size - 2) {
            return std::string(buffer.data(), static_cast<std::size_t>(copied));
        }
        buffer.resize(buffer.size() * 2);
    }
}

const std::vector<std::string>& DeviceList(KeyRule rule, const DeviceNames& devices) {
    switch (rule) {
    case KeyRule::InputDevice:
        return devices.inputs;
    case KeyRule::AsioDriver:
        return devices.asioDrivers;
    default:
        return devices.outputs;
    }
}

// Number of the first entry of a device list: sound devices start at the system default (-1),
// ASIO drivers at 0.
int FirstDeviceNumber(KeyRule rule) {
    return rule == KeyRule::AsioDriver ? 0 : -1;
}

std::string RangeWarning(std::string_view section, const std::string& key, const std::string& text,
                         float held) {
    std::string line = "Warning: [";
    line += section;
    line += "] ";
    line += key;
    line += " = ";
    line += text;
    line += " is out of range, using ";
    line += ShortestNumberText(held);
    line += "\n";
    return line;
}

// "Warning: [section] key = text <problem>\n".
std::string ValueWarning(std::string_view section, const std::string& key, const std::string& text,
                         std::string_view problem) {
    std::string line = "Warning: [";
    line += section;
    line += "] ";
    line += key;
    line += " = ";
    line += Shown(text);
    line += ' ';
    line += problem;
    line += "\n";
    return line;
}

std::string WordList(const SettingKey& entry) {
    std::string list;
    for (const SettingWord& word : entry.words) {
        list += list.empty() ? "" : ", ";
        list += word.text;
    }
    return list;
}

// Reads the keys of one file into one record.
struct Reader {
    SettingsRecord& record;
    const IniFile& ini;
    const DeviceNames& devices;
    std::vector<std::string>* warnings; // out-of-range values, one line each; may be null
    bool reportRange = true;            // false on the repeated reads of a key

    void Read(const SettingKey& entry, int index) {
        const std::string key = entry.KeyName(index);
        switch (entry.kind) {
        case SettingKind::Bool:
            ReadBool(entry, index, key);
            break;
        case SettingKind::Float:
            ReadFloat(entry, index, key);
            break;
        case SettingKind::Int:
            ReadInt(entry, index, key);
            break;
        case SettingKind::Word:
            ReadWord(entry, index, key);
            break;
        case SettingKind::Text:
            ReadTextField(entry, index, key);
            break;
        case SettingKind::DeviceName:
            ReadDevice(entry, index, key);
            break;
        case SettingKind::AlternativeFrequency:
            ReadFrequency(entry, index, key);
            break;
        }
    }

    template <typename T> T& FieldOf(const SettingKey& entry, int index) {
        return std::get<FieldRef<T>>(entry.field).at(record, index);
    }

    void Warn(std::string line) {
        if (reportRange && warnings != nullptr) {
            warnings->push_back(std::move(line));
        }
    }

    void ReadBool(const SettingKey& entry, int index, const std::string& key) {
        bool& field = FieldOf<bool>(entry, index);
        const std::optional<std::string> text = ReadShortValue(ini, entry.section, key);
        if (entry.rule == KeyRule::StereoFlags) {
            ReadStereoFlags(entry, key, field, text);
            return;
        }
        if (!text) {
            return;
        }
        const std::optional<bool> value = ParseSwitch(*text);
        if (!value) {
            const bool inFile = entry.rule == KeyRule::Negated ? !field : field;
            Warn(ValueWarning(entry.section, key, *text,
                              std::string("is not on or off (1/0, true/false, yes/no, on/off), "
                                          "keeping ") +
                                  (inFile ? "1" : "0")));
            return;
        }
        field = entry.rule == KeyRule::Negated ? !*value : *value;
    }

    // Bit 0 switches stereo processing; with bit 1 clear it also switches azimuth and image,
    // whose own keys follow and override it when present.
    void ReadStereoFlags(const SettingKey& entry, const std::string& key, bool& enabled,
                         const std::optional<std::string>& text) {
        float scratch = kStereoKeyMissing;
        if (text) {
            if (const std::optional<float> number = ParseFloat(*text)) {
                scratch = *number;
            } else if (const std::optional<bool> word = ParseSwitch(*text)) {
                scratch = *word ? 1.0f : 0.0f;
            } else {
                Warn(
                    ValueWarning(entry.section, key, *text,
                                 std::string("is not a number, keeping ") + (enabled ? "1" : "0")));
            }
        }
        const int flags = TruncateToInt(scratch);
        if (flags == static_cast<int>(kStereoKeyMissing)) {
            return;
        }
        const bool on = (flags & 1) != 0;
        enabled = on;
        if ((flags & 2) == 0) {
            record.stereo.azimuthEnabled = on;
            record.stereo.imageEnabled = on;
        }
    }

    // The file value held in the key's range; a value that had to be held is reported.
    float Bounded(const SettingKey& entry, int index, const std::string& key,
                  const std::string& text, float value) {
        const float held = HeldInRange(entry, index, value);
        if (!(held == value)) {
            Warn(RangeWarning(entry.section, key, text, held));
        }
        return held;
    }

    // The number of a value; a text that is not one is reported and keeps `inForce`.
    std::optional<float> Number(const SettingKey& entry, const std::string& key,
                                const std::string& text, const std::string& inForce) {
        std::optional<float> value = ParseFloat(text);
        if (!value) {
            Warn(ValueWarning(entry.section, key, text, "is not a number, keeping " + inForce));
        }
        return value;
    }

    void ReadFloat(const SettingKey& entry, int index, const std::string& key) {
        float& field = FieldOf<float>(entry, index);
        if (const std::optional<std::string> text = ReadShortValue(ini, entry.section, key)) {
            const std::optional<float> number =
                Number(entry, key, *text, ShortestNumberText(FileValueOf(entry, field)));
            if (!number) {
                return;
            }
            float value = *number;
            if (entry.rule == KeyRule::ClipPosition && value < 0.0f) {
                value = kNoClipping; // a negative clip position is the file's way to say none
            }
            // A time too short to mean anything is ignored, not held.
            if (entry.rule != KeyRule::MinimumTime || !(value <= kShortestNoDataTime)) {
                field = RecordValueOf(entry, Bounded(entry, index, key, *text, value));
            }
        }
        if (entry.rule == KeyRule::ClipPosition && field < 0.0f) {
            field = kNoClipping;
        }
    }

    void ReadInt(const SettingKey& entry, int index, const std::string& key) {
        int& field = FieldOf<int>(entry, index);
        const std::optional<std::string> text = ReadShortValue(ini, entry.section, key);
        if (!text) {
            return;
        }
        if (entry.rule == KeyRule::ProgrammeIdentification) {
            const std::optional<float> code = ParseProgrammeIdentification(*text);
            if (!code) {
                Warn(ValueWarning(entry.section, key, *text,
                                  "is not a PI code (four hex digits as 0xC201 or C201, or a "
                                  "decimal number), keeping " +
                                      std::to_string(field)));
                return;
            }
            field = TruncateToInt(Bounded(entry, index, key, *text, *code));
            return;
        }
        if (const std::optional<float> number = Number(entry, key, *text, std::to_string(field))) {
            field = TruncateToInt(Bounded(entry, index, key, *text, *number));
        }
    }

    void ReadWord(const SettingKey& entry, int index, const std::string& key) {
        int& field = FieldOf<int>(entry, index);
        const std::optional<std::string> given = ReadShortValue(ini, entry.section, key);
        const std::string_view text = given ? std::string_view(*given) : std::string_view();
        std::string_view trimmed = text;
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) {
            trimmed.remove_suffix(1);
        }
        for (const SettingWord& word : entry.words) {
            if (SameName(word.text, trimmed)) {
                field = word.value;
                return;
            }
        }
        if (given) {
            Warn(ValueWarning(entry.section, key, *given,
                              "is not one of " + WordList(entry) + ", ignored"));
        }
        // No word matches (or none is given).
        switch (entry.rule) {
        case KeyRule::StartupMode:
            if (field != 0 && field != 2) {
                field = 2;
            }
            break;
        case KeyRule::LoudnessMode:
            // A file from before the mode existed: "Extra loudness" alone selects advanced.
            if (field == 1) {
                float extraLoudness = -1.0f;
                if (const std::optional<std::string> loudness =
                        ReadShortValue(ini, "Common", "Extra loudness")) {
                    extraLoudness = ParseFloat(*loudness).value_or(-1.0f);
                }
                if (extraLoudness >= 0.0f) {
                    field = 2;
                }
            }
            break;
        default:
            break;
        }
    }

    void ReadTextField(const SettingKey& entry, int index, const std::string& key) {
        std::string text = ReadText(ini, entry.section, key);
        if (text.empty()) {
            return;
        }
        if (entry.rule == KeyRule::RecentFile && text.size() > kRecentFileLength) {
            text.resize(kRecentFileLength);
            // A blank the cut leaves at the end would be lost by the next read of the file.
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
                text.pop_back();
            }
        }
        FieldOf<std::string>(entry, index) = std::move(text);
    }

    void ReadDevice(const SettingKey& entry, int index, const std::string& key) {
        const std::string name = ReadText(ini, entry.section, key);
        if (name.empty()) {
            return;
        }
        const std::vector<std::string>& names = DeviceList(entry.rule, devices);
        const auto match = std::find(names.begin(), names.end(), name);
        if (match != names.end()) {
            FieldOf<int>(entry, index) =
                FirstDeviceNumber(entry.rule) + static_cast<int>(match - names.begin());
        }
    }

    void ReadFrequency(const SettingKey& entry, int index, const std::string& key) {
        int& field = FieldOf<int>(entry, index);
        const std::optional<std::string> text = ReadShortValue(ini, entry.section, key);
        if (!text) {
            return;
        }
        const std::string inForce = field == 0 ? "0" : AlternativeFrequencyText(field);
        const std::optional<float> frequency =
            Number(entry, key, *text, inForce.empty() ? "the one in force" : inForce);
        if (!frequency) {
            return;
        }
        if (const std::optional<int> code = AlternativeFrequencyCode(*frequency)) {
            field = *code;
        } else {
            Warn(ValueWarning(entry.section, key, *text,
                              "is no FM (87.6 to 107.9 MHz), LF (153 to 279 kHz) or MF (531 to "
                              "1602 kHz) frequency, ignored"));
        }
    }
};

// The shortest text that the reader turns back into `field`. Fields held in other units
// (degrees and percent as fractions, the decay speed on its 1 to 100 scale) are converted to
// the file's unit and the fewest significant digits taken that still read back exactly, so that
// 0.3 is written as 30 percent rather than as 30.000001. A field outside the key's range is
// written held in it, so that the file reads back without a warning.
std::string WrittenFloat(const SettingKey& entry, int index, float field) {
    double exact = field;
    if (entry.rule == KeyRule::Degrees) {
        exact = static_cast<double>(field) * 180.0;
    } else if (entry.rule == KeyRule::Percent) {
        exact = static_cast<double>(field) * 100.0;
    } else if (entry.rule == KeyRule::DecaySpeedScale && field >= 1.0f) {
        exact = 101.0 - 1.0 / static_cast<double>(field); // back on the speed scale
    }
    const auto fileValue = static_cast<float>(exact);
    const float held = HeldInRange(entry, index, fileValue);
    if (!(held == fileValue)) {
        return ShortestNumberText(held);
    }
    if (entry.rule != KeyRule::Degrees && entry.rule != KeyRule::Percent &&
        entry.rule != KeyRule::DecaySpeedScale) {
        return ShortestNumberText(field);
    }
    for (int precision = 0; precision <= 16; ++precision) {
        char digits[48];
        const auto written = std::to_chars(digits, digits + sizeof digits, exact,
                                           std::chars_format::scientific, precision);
        double candidate = exact;
        std::from_chars(digits, written.ptr, candidate);
        const std::string text = ShortestNumberText(static_cast<float>(candidate));
        const float read = TextToFloat(text);
        if (HeldInRange(entry, index, read) == read && RecordValueOf(entry, read) == field) {
            return text;
        }
    }
    return ShortestNumberText(fileValue);
}

// The written value of one field.
std::string ValueText(const SettingKey& entry, int index, const SettingsRecord& record,
                      const DeviceNames& devices) {
    switch (entry.kind) {
    case SettingKind::Bool: {
        bool value = std::get<FieldRef<bool>>(entry.field).read(record, index);
        if (entry.rule == KeyRule::Negated) {
            value = !value;
        }
        return NumberToText(value ? 1.0 : 0.0);
    }
    case SettingKind::Float:
        return WrittenFloat(entry, index,
                            std::get<FieldRef<float>>(entry.field).read(record, index));
    case SettingKind::Int: {
        const int field = std::get<FieldRef<int>>(entry.field).read(record, index);
        return NumberToText(TruncateToInt(HeldInRange(entry, index, static_cast<float>(field))));
    }
    case SettingKind::Word: {
        const int value = std::get<FieldRef<int>>(entry.field).read(record, index);
        for (const SettingWord& word : entry.words) {
            if (word.value == value) {
                return std::string(word.text);
            }
        }
        return {}; // no word for it: left empty, which reads as missing
    }
    case SettingKind::Text: {
        // One line per key: a line break would end the value and start a stray key.
        const std::string& text = std::get<FieldRef<std::string>>(entry.field).read(record, index);
        return text.substr(0, text.find_first_of("\r\n"));
    }
    case SettingKind::DeviceName: {
        const int device = std::get<FieldRef<int>>(entry.field).read(record, index);
        const std::vector<std::string>& names = DeviceList(entry.rule, devices);
        const int position = device - FirstDeviceNumber(entry.rule);
        if (position < 0 || position >= static_cast<int>(names.size())) {
            return {}; // no such device here: empty keeps the device in force when read
        }
        return names[static_cast<std::size_t>(position)];
    }
    case SettingKind::AlternativeFrequency:
        return AlternativeFrequencyText(std::get<FieldRef<int>>(entry.field).read(record, index));
    }
    return {};
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

void ReadSettings(SettingsRecord& record, const IniFile& ini, const DeviceNames& devices,
                  std::vector<std::string>* warnings) {
    if (warnings != nullptr) {
        CheckNames(ini, *warnings);
    }
    Reader reader{record, ini, devices, warnings};
    for (const SettingKey& entry : SettingsKeys()) {
        for (int index = 0; index < entry.count; ++index) {
            for (int read = 0; read < entry.reads; ++read) {
                reader.reportRange = read == 0; // once per key
                reader.Read(entry, index);
            }
        }
    }
}

bool ReadSettingsFile(SettingsRecord& record, const std::string& path, const DeviceNames& devices,
                      SettingsReport* report) {
    std::string reason;
    const std::optional<IniFile> ini = IniFile::Load(path, &reason);
    // An unreadable file reads as a file without keys.
    ReadSettings(record, ini ? *ini : IniFile{}, devices, report ? &report->warnings : nullptr);
    if (report != nullptr) {
        report->unreadable = !ini;
        report->noSettings = ini && !ini->HasSections();
        if (!ini) {
            report->reason = reason;
        } else if (report->noSettings) {
            switch (ini->Kind()) {
            case IniFile::Content::utf16WithoutMark:
                report->reason = "UTF-16 without a byte order mark; save it as UTF-8";
                break;
            case IniFile::Content::binary:
                report->reason = "binary data, not a settings file";
                break;
            case IniFile::Content::text:
                report->reason = "no [section] line";
                break;
            }
        }
    }
    return ini.has_value();
}

std::string SettingsText(const SettingsRecord& record, const DeviceNames& devices,
                         const IniFile* commentsFrom) {
    const std::span<const SettingKey> keys = SettingsKeys();
    // The comment lines of the file merged in, each before the line it stood before there;
    // those whose line is not written here go at the end.
    const std::vector<IniFile::Comment> noComments;
    const std::vector<IniFile::Comment>& comments =
        commentsFrom != nullptr ? commentsFrom->Comments() : noComments;
    std::vector<bool> commentWritten(comments.size(), false);
    std::string text;
    const auto writeComments = [&](std::string_view section, std::string_view key,
                                   std::string_view writtenKey) {
        for (std::size_t i = 0; i < comments.size(); ++i) {
            const IniFile::Comment& comment = comments[i];
            if (commentWritten[i] || !comment.anchored || !SameName(comment.section, section) ||
                !(SameName(comment.key, key) || SameName(comment.key, writtenKey))) {
                continue;
            }
            commentWritten[i] = true;
            text += comment.text;
            text += "\r\n";
        }
    };
    std::vector<std::string_view> sections;
    for (const SettingKey& entry : keys) {
        if (std::find(sections.begin(), sections.end(), entry.section) == sections.end()) {
            sections.push_back(entry.section);
        }
    }
    // A section written twice would lose its second part: readers use the first one only.
    for (const std::string_view section : sections) {
        if (!text.empty()) {
            text += "\r\n";
        }
        writeComments(section, {}, {});
        text += '[';
        text += section;
        text += "]\r\n";
        for (const SettingKey& entry : keys) {
            if (entry.section != section) {
                continue;
            }
            for (int index = 0; index < entry.count; ++index) {
                const std::string name = entry.WrittenName(index);
                if (!comments.empty()) {
                    writeComments(section, entry.KeyName(index), name);
                }
                text += name;
                text += '=';
                text += ValueText(entry, index, record, devices);
                text += "\r\n";
            }
        }
    }
    bool trailerStarted = false;
    for (std::size_t i = 0; i < comments.size(); ++i) {
        if (!commentWritten[i]) {
            if (!trailerStarted) {
                text += "\r\n";
                trailerStarted = true;
            }
            text += comments[i].text;
            text += "\r\n";
        }
    }
    return text;
}

bool WriteSettingsFile(const SettingsRecord& record, const std::string& path,
                       const DeviceNames& devices, const IniFile* commentsFrom) {
    const std::string text = SettingsText(record, devices, commentsFrom);
    // A station's file merged in place must survive a full disk: the new text goes to a
    // temporary file beside it, which replaces it only once it is complete. Devices and pipes
    // (/dev/stdout) are written directly.
    struct stat existing {};
    const bool exists = ::lstat(path.c_str(), &existing) == 0; // a link is written through
    if (!exists || S_ISREG(existing.st_mode)) {
        std::string temporary = path + ".XXXXXX";
        const int fd = ::mkstemp(temporary.data());
        if (fd >= 0) {
            mode_t mode = 0;
            if (exists) {
                mode = existing.st_mode & 07777;
            } else {
                const mode_t mask = ::umask(0);
                ::umask(mask);
                mode = 0666 & ~mask;
            }
            bool written = ::fchmod(fd, mode) == 0;
            for (std::size_t done = 0; written && done < text.size();) {
                const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                written = count > 0;
                done += written ? static_cast<std::size_t>(count) : 0;
            }
            written = ::fsync(fd) == 0 && written;
            written = ::close(fd) == 0 && written;
            if (written && ::rename(temporary.c_str(), path.c_str()) == 0) {
                return true;
            }
            ::unlink(temporary.c_str());
            return false;
        }
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // Closing flushes; a full disk may only show here.
    return std::fclose(file.release()) == 0 && written;
}

std::optional<int> AlternativeFrequencyCode(float frequency) {
    if (frequency == 0.0f) {
        return 0;
    }
    if (frequency >= 87.51f && frequency <= 107.94f) { // FM band, 100 kHz raster, MHz
        return static_cast<int>((frequency - 87.49f) * 10.0f);
    }
    if (frequency >= 153.0f && frequency <= 279.0f) { // LF, 9 kHz raster, kHz
        return static_cast<int>(frequency - 153.0f) / 9 + 205;
    }
    if (frequency >= 531.0f && frequency <= 1602.0f) { // MF, 9 kHz raster, kHz
        return static_cast<int>(frequency - 531.0f) / 9 + 220;
    }
    return std::nullopt;
}

std::string AlternativeFrequencyText(int code) {
    if (code == 0) {
        return "0";
    }
    if (code >= 1 && code <= 204) {
        // 87.5 MHz + code * 100 kHz, written with one decimal unless it is whole.
        const int tenths = 875 + code;
        std::string text = std::to_string(tenths / 10);
        if (tenths % 10 != 0) {
            text += '.';
            text += static_cast<char>('0' + tenths % 10);
        }
        return text;
    }
    if (code >= 205 && code <= 219) {
        return std::to_string(153 + 9 * (code - 205));
    }
    if (code >= 220 && code <= 339) {
        return std::to_string(531 + 9 * (code - 220));
    }
    return {};
}

} // namespace quorvane
