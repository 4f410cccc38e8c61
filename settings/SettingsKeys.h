#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "settings/SettingsRecord.h"

// The settings keys as one declarative table: per key its section, its name (with %d where a
// number goes), its kind, the record field that holds it, its built-in default, the range of
// values the stage can use (numbers only) and the rule that is particular to it. Reading,
// writing and the record's defaults walk this table in its order, which is the order in which
// the reader visits the keys; where each value lands in force is the pipeline's landing table,
// one row per key in the same order. The table is immutable and shared; it is safe to read
// from any thread.

namespace quorvane {

// How a value is written in the file and which type holds it in the record.
enum class SettingKind : std::uint8_t {
    Bool,                 // integer in the file, low byte kept; bool in the record
    Float,                // decimal number; float
    Int,                  // decimal number read as a float and truncated; int
    Word,                 // one of the key's words; int (the word's value)
    Text,                 // any text; std::string
    DeviceName,           // a device's name; int (device number)
    AlternativeFrequency, // MHz or kHz in the file; int (RDS AF code)
};

// Rules particular to single keys.
enum class KeyRule : std::uint8_t {
    None,
    StartupMode,  // unknown word: 0 and 2 stay, anything else becomes 2
    LoudnessMode, // unknown word with "Basic" in force: "Extra loudness" present selects advanced
    MinimumTime,  // taken only above 0.049 s
    DecaySpeedScale, // 1.0 and more is a speed on a 1 to 100 scale, held as 1 / (101 - speed)
    StereoFlags,     // "Stereo" / "Enabled": bit 0 on/off, bit 1 clear also sets azimuth and image
    Degrees,         // file in degrees, record in fractions of 180 degrees
    Percent,         // file in percent, record as a fraction
    Negated,         // the record holds the negation of the file's value
    ClipPosition,    // negative values become kNoClipping
    RecentFile,      // cut to kRecentFileLength characters
    OutputDevice,    // DeviceName matched against the output devices
    InputDevice,     // DeviceName matched against the input devices
    AsioDriver,      // DeviceName matched against the ASIO drivers
    ProgrammeIdentification, // RDS PI: hexadecimal ("0xC201", "C201") or decimal
};

// The values a numeric key may take, in the units of the file (degrees, percent, the 1 to 100
// speed scale where the key's rule says so). The reader and the writer hold a value outside it
// at the nearest end, and a value that is not a number at the key's default.
struct ValueRange {
    float minimum = 0.0f;
    float maximum = 0.0f;
};

struct SettingWord {
    std::string_view text;
    int value;
};

// Where the record keeps one key's value (or, for a numbered key, its array).
template <typename T> struct FieldRef {
    T& (*at)(SettingsRecord&, int index) = nullptr;
    const T& (*read)(const SettingsRecord&, int index) = nullptr;
    int size = 0; // elements: 1 for a single value
};

using AnyFieldRef =
    std::variant<FieldRef<bool>, FieldRef<int>, FieldRef<float>, FieldRef<std::string>>;

namespace detail {
template <typename T> struct FieldShape {
    using Element = T;
    static constexpr int size = 1;
};
template <typename T, std::size_t N> struct FieldShape<std::array<T, N>> {
    using Element = T;
    static constexpr int size = static_cast<int>(N);
};

template <auto section, auto member, typename Record> constexpr auto& Member(Record& record) {
    return (record.*section).*member;
}
} // namespace detail

// The record field record.*section.*member; an array member makes a numbered field.
template <auto section, auto member> constexpr auto Field() {
    using Whole = std::remove_cvref_t<decltype(detail::Member<section, member>(
        std::declval<SettingsRecord&>()))>;
    using Shape = detail::FieldShape<Whole>;
    using T = typename Shape::Element;
    FieldRef<T> ref;
    ref.at = [](SettingsRecord& record, int index) -> T& {
        if constexpr (Shape::size == 1) {
            (void)index;
            return detail::Member<section, member>(record);
        } else {
            return detail::Member<section, member>(record)[static_cast<std::size_t>(index)];
        }
    };
    ref.read = [](const SettingsRecord& record, int index) -> const T& {
        if constexpr (Shape::size == 1) {
            (void)index;
            return detail::Member<section, member>(record);
        } else {
            return detail::Member<section, member>(record)[static_cast<std::size_t>(index)];
        }
    };
    ref.size = Shape::size;
    return ref;
}

// The record fields of each section.
template <auto m> constexpr auto ConfigurationField = Field<&SettingsRecord::configuration, m>();
template <auto m> constexpr auto CommonField = Field<&SettingsRecord::common, m>();
template <auto m> constexpr auto NoiseGateField = Field<&SettingsRecord::noiseGate, m>();
template <auto m>
constexpr auto SinglebandField = Field<&SettingsRecord::singlebandCompressor, m>();
template <auto m> constexpr auto PreCompressorField = Field<&SettingsRecord::preCompressor, m>();
template <auto m> constexpr auto MultibandField = Field<&SettingsRecord::multibandCompressor, m>();
template <auto m> constexpr auto StereoField = Field<&SettingsRecord::stereo, m>();
template <auto m> constexpr auto ChannelDelayField = Field<&SettingsRecord::channelDelay, m>();
template <auto m> constexpr auto OutputFilterField = Field<&SettingsRecord::outputFilter, m>();
template <auto m> constexpr auto FinalLimiterField = Field<&SettingsRecord::finalLimiter, m>();
template <auto m> constexpr auto LoudnessField = Field<&SettingsRecord::loudness, m>();
template <auto m> constexpr auto FmField = Field<&SettingsRecord::fmTransmitter, m>();
template <auto m> constexpr auto DirectField = Field<&SettingsRecord::directSoundcard, m>();
template <auto m> constexpr auto LowLatencyField = Field<&SettingsRecord::lowLatencyOutput, m>();
template <auto m> constexpr auto AsioField = Field<&SettingsRecord::asio, m>();
template <auto m> constexpr auto NormalOutputField = Field<&SettingsRecord::normalOutput, m>();
template <auto m> constexpr auto InputField = Field<&SettingsRecord::soundInput, m>();
template <auto m> constexpr auto DynamicField = Field<&SettingsRecord::dynamic, m>();
template <auto m> constexpr auto PresetField = Field<&SettingsRecord::presets, m>();

struct SettingKey {
    std::string_view section;
    std::string_view key; // "%d" marks the number of a numbered key
    SettingKind kind = SettingKind::Float;
    AnyFieldRef field;
    float byDefault = 0.0f;                  // numbers, flags (0/1), word values, device numbers
    std::span<const float> defaultPerNumber; // per-number defaults; empty = byDefault for all
    std::span<const SettingWord> words;      // Word kind
    KeyRule rule = KeyRule::None;
    int firstNumber = 0;          // numbered keys: firstNumber, firstNumber + 1, ...
    int count = 1;                // numbers of a numbered key; 1 for a plain key
    std::span<const int> numbers; // explicit numbers instead of a run from firstNumber
    int reads = 1;                // times the reader asks for the key in a row
    std::string_view writtenAs;   // spelling the writer uses, when it differs from key
    bool bounded = false;         // numeric keys: range holds the values the stage can use
    ValueRange range;             // in file units

    // Number that replaces %d for the index-th field of a numbered key.
    constexpr int NumberAt(int index) const {
        return numbers.empty() ? firstNumber + index : numbers[static_cast<std::size_t>(index)];
    }
    // Key name of the index-th field: the number in decimal in place of %d.
    std::string KeyName(int index) const;
    // Key name the writer uses for the index-th field.
    std::string WrittenName(int index) const;
    constexpr float DefaultAt(int index) const {
        return defaultPerNumber.empty() ? byDefault
                                        : defaultPerNumber[static_cast<std::size_t>(index)];
    }
};

// Conversions between the file's form of a number and the record's, for the rules that differ
// (degrees and percent held as fractions, the 1 to 100 decay speed scale); identity otherwise.
constexpr float RecordValueOf(const SettingKey& entry, float fileValue) {
    switch (entry.rule) {
    case KeyRule::Degrees:
        return fileValue / 180.0f;
    case KeyRule::Percent:
        return fileValue / 100.0f;
    case KeyRule::DecaySpeedScale:
        // A speed of 1 to 100; beyond 100 the coefficient would pass 1 and then blow up.
        return fileValue >= 1.0f ? 1.0f / (101.0f - (fileValue < 100.0f ? fileValue : 100.0f))
                                 : fileValue;
    default:
        return fileValue;
    }
}
constexpr float FileValueOf(const SettingKey& entry, float recordValue) {
    switch (entry.rule) {
    case KeyRule::Degrees:
        return recordValue * 180.0f;
    case KeyRule::Percent:
        return recordValue * 100.0f;
    case KeyRule::DecaySpeedScale:
        return recordValue >= 1.0f ? 101.0f - 1.0f / recordValue : recordValue;
    default:
        return recordValue;
    }
}

// A file value held in the key's range: NaN gives the default (in file units), anything else
// outside the range the nearest end. Unbounded keys pass unchanged.
float HeldInRange(const SettingKey& entry, int index, float fileValue);

// The whole table, in reading order.
std::span<const SettingKey> SettingsKeys();

// Sets every field that the table names to its built-in default and clears every text.
void ResetToBuiltInDefaults(SettingsRecord& record);

} // namespace quorvane
