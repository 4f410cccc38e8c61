#include "settings/SettingsFile.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "settings/NumberText.h"
#include "settings/SettingsKeys.h"

namespace quorvane {

namespace {

// Numbers, flags and words are read into a buffer of 31 characters and the terminator.
constexpr int kNumberBufferSize = static_cast<int>(kNumberTextLength) + 1;
// Texts start with this buffer and double it while the value may have been cut.
constexpr int kFirstTextBufferSize = 256;

constexpr float kStereoKeyMissing = 9999.0f;  // "Stereo" / "Enabled" scratch value when absent
constexpr float kShortestNoDataTime = 0.049f; // s; shorter "no data" times are ignored

std::optional<std::string> ReadShortValue(const IniFile& ini, std::string_view section,
                                          const std::string& key) {
    char buffer[kNumberBufferSize];
    const int copied = ini.GetString(section, key, buffer, kNumberBufferSize);
    if (copied == 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(copied));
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

// Bool fields keep the low byte of the integer in the file.
bool LowByteSet(int value) {
    return (static_cast<unsigned>(value) & 0xFFu) != 0;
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

// The written form of the shortest decimal that reads back as `value`: 0.1f is "0.1", not the
// float's exact "0.100000001".
std::string ShortestNumberText(float value) {
    char digits[32];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    double shortest = value;
    std::from_chars(digits, written.ptr, shortest);
    return NumberToText(shortest);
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

    void ReadBool(const SettingKey& entry, int index, const std::string& key) {
        bool& field = FieldOf<bool>(entry, index);
        const std::optional<std::string> text = ReadShortValue(ini, entry.section, key);
        if (entry.rule == KeyRule::StereoFlags) {
            ReadStereoFlags(field, text);
            return;
        }
        if (!text) {
            return;
        }
        const bool value = LowByteSet(TextToInteger(*text));
        field = entry.rule == KeyRule::Negated ? !value : value;
    }

    // Bit 0 switches stereo processing; with bit 1 clear it also switches azimuth and image,
    // whose own keys follow and override it when present.
    void ReadStereoFlags(bool& enabled, const std::optional<std::string>& text) {
        const int flags = TruncateToInt(text ? TextToFloat(*text) : kStereoKeyMissing);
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
        if (!(held == value) && reportRange && warnings != nullptr) {
            warnings->push_back(RangeWarning(entry.section, key, text, held));
        }
        return held;
    }

    void ReadFloat(const SettingKey& entry, int index, const std::string& key) {
        float& field = FieldOf<float>(entry, index);
        if (const std::optional<std::string> text = ReadShortValue(ini, entry.section, key)) {
            float value = TextToFloat(*text);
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
        if (const std::optional<std::string> text = ReadShortValue(ini, entry.section, key)) {
            FieldOf<int>(entry, index) =
                TruncateToInt(Bounded(entry, index, key, *text, TextToFloat(*text)));
        }
    }

    void ReadWord(const SettingKey& entry, int index, const std::string& key) {
        int& field = FieldOf<int>(entry, index);
        const std::string text = ReadShortValue(ini, entry.section, key).value_or(std::string());
        for (const SettingWord& word : entry.words) {
            if (word.text == text) {
                field = word.value;
                return;
            }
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
                    extraLoudness = TextToFloat(*loudness);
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
        if (const std::optional<std::string> text = ReadShortValue(ini, entry.section, key)) {
            if (const std::optional<int> code = AlternativeFrequencyCode(TextToFloat(*text))) {
                FieldOf<int>(entry, index) = *code;
            }
        }
    }
};

// The scaled value to write for a field held in fractions (degrees, percent): the one with the
// fewest significant digits that reads back to the same field, so that 0.3 is written as 30
// percent rather than as the float's exact 30.000001192.
double ScaledForWriting(float field, float scale) {
    const double exact = static_cast<double>(field) * scale;
    for (int precision = 0; precision <= 16; ++precision) {
        char digits[48];
        const auto written = std::to_chars(digits, digits + sizeof digits, exact,
                                           std::chars_format::scientific, precision);
        double candidate = exact;
        std::from_chars(digits, written.ptr, candidate);
        if (TextToFloat(NumberToText(candidate)) / scale == field) {
            return candidate;
        }
    }
    return exact;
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
    case SettingKind::Float: {
        const float field = std::get<FieldRef<float>>(entry.field).read(record, index);
        double value = field;
        if (entry.rule == KeyRule::Degrees) {
            value = ScaledForWriting(field, 180.0f);
        } else if (entry.rule == KeyRule::Percent) {
            value = ScaledForWriting(field, 100.0f);
        } else if (entry.rule == KeyRule::DecaySpeedScale && value >= 1.0) {
            value = 101.0 - 1.0 / value; // back on the speed scale, where 1.0 is 100
        }
        // A written file must read back without a warning.
        const auto written = static_cast<float>(value);
        const float held = HeldInRange(entry, index, written);
        return NumberToText(held == written ? value : held);
    }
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
    const std::optional<IniFile> ini = IniFile::Load(path);
    // An unreadable file reads as a file without keys.
    ReadSettings(record, ini ? *ini : IniFile{}, devices, report ? &report->warnings : nullptr);
    if (report != nullptr) {
        report->unreadable = !ini;
        report->noSettings = ini && !ini->HasSections();
    }
    return ini.has_value();
}

std::string SettingsText(const SettingsRecord& record, const DeviceNames& devices) {
    const std::span<const SettingKey> keys = SettingsKeys();
    std::vector<std::string_view> sections;
    for (const SettingKey& entry : keys) {
        if (std::find(sections.begin(), sections.end(), entry.section) == sections.end()) {
            sections.push_back(entry.section);
        }
    }
    // A section written twice would lose its second part: readers use the first one only.
    std::string text;
    for (const std::string_view section : sections) {
        if (!text.empty()) {
            text += "\r\n";
        }
        text += '[';
        text += section;
        text += "]\r\n";
        for (const SettingKey& entry : keys) {
            if (entry.section != section) {
                continue;
            }
            for (int index = 0; index < entry.count; ++index) {
                text += entry.WrittenName(index);
                text += '=';
                text += ValueText(entry, index, record, devices);
                text += "\r\n";
            }
        }
    }
    return text;
}

bool WriteSettingsFile(const SettingsRecord& record, const std::string& path,
                       const DeviceNames& devices) {
    const std::string text = SettingsText(record, devices);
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
