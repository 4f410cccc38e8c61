// Every key lands once: the landing table has one row per key of the key table, and each
// field it lands in (a parameter in force or a field of a processing object) is that key's
// alone, with the offset or conversion the row gives it, and comes back unchanged.

#include "pipeline/SettingsLanding.h"
#include "pipeline/Processor.h"
#include "settings/SettingsKeys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace quorvane {
namespace {

// Where a record field lies in the record: the key's identity.
const void* FieldAddress(const AnyFieldRef& field, const SettingsRecord& record) {
    return std::visit([&](const auto& ref) -> const void* { return &ref.read(record, 0); }, field);
}

bool LandsInAField(const SettingLanding& row) {
    return !std::holds_alternative<Kept>(row.to) && !std::holds_alternative<Ruled>(row.to);
}

TEST(SettingsLanding, OneRowPerKeyInTheKeyTablesOrder) {
    const SettingsRecord record;
    const auto keys = SettingsKeys();
    const auto rows = SettingLandings();
    ASSERT_EQ(rows.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(FieldAddress(rows[i].field, record), FieldAddress(keys[i].field, record))
            << "[" << keys[i].section << "] " << keys[i].key;
    }
}

// Changing one landed field of the record changes that field alone after a round trip through
// the processor: two keys that shared a parameter or an object's field would both change. The
// new values (the other flag, the next integer, 2 or 3) are exact under the offsets of 1.25
// and -1 and left alone by every conversion.
TEST(SettingsLanding, EveryLandedKeyHasAFieldOfItsOwn) {
    const auto processor = std::make_unique<Processor>();
    const auto roundTrip = [&processor](const SettingsRecord& record) {
        LandRecord(record, *processor);
        SettingsRecord captured;
        CaptureLanded(*processor, captured);
        return captured;
    };
    const SettingsRecord builtIn;
    const SettingsRecord baseline = roundTrip(builtIn);
    const auto keys = SettingsKeys();
    const auto rows = SettingLandings();
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (!LandsInAField(rows[k])) {
            continue;
        }
        const SettingKey& entry = keys[k];
        for (int index = 0; index < entry.count; ++index) {
            SettingsRecord changed = builtIn;
            SettingsRecord expected = baseline;
            std::visit(
                [&](const auto& field) {
                    using T = std::remove_cvref_t<decltype(field.read(builtIn, 0))>;
                    if constexpr (std::is_same_v<T, bool>) {
                        field.at(changed, index) = !field.read(builtIn, index);
                    } else if constexpr (std::is_same_v<T, int>) {
                        field.at(changed, index) = field.read(builtIn, index) + 1;
                    } else if constexpr (std::is_same_v<T, float>) {
                        field.at(changed, index) = field.read(builtIn, index) == 2.0f ? 3.0f : 2.0f;
                    }
                    if constexpr (!std::is_same_v<T, std::string>) {
                        field.at(expected, index) = field.read(changed, index);
                    }
                },
                entry.field);
            EXPECT_TRUE(roundTrip(changed) == expected)
                << "[" << entry.section << "] " << entry.KeyName(index);
        }
    }
}

// The table's defaults are the built-in parameters in force, with the offsets applied.
TEST(SettingsLanding, BuiltInRecordGivesTheBuiltInParameters) {
    const auto processor = std::make_unique<Processor>();
    LandRecord(SettingsRecord{}, *processor);
    const Parameters& parameters = processor->parameters;
    EXPECT_TRUE(parameters.removeRemainingLoudPeaks); // "Remove remaining loud peaks"=1
    EXPECT_TRUE(parameters.multibandEnabled);
    EXPECT_FALSE(parameters.singlebandEnabled);
    EXPECT_EQ(parameters.preAmplifier, 4.0f);
    EXPECT_EQ(parameters.quality, 1);
    EXPECT_EQ(parameters.mpxOversamplingMode, 1); // "Follow main Quality setting"
    EXPECT_EQ(parameters.extraLoudness, 0.0f);    // "Extra loudness"=1 is none
    EXPECT_EQ(parameters.punch, 0.225f + 1.25f);  // "Extra loudness - Punchy" plus 1.25
    EXPECT_EQ(parameters.directVolume, 1.0f);     // "Direct soundcard access" / "Volume"
    for (const float level : parameters.relativeNoiseGateLevel) {
        EXPECT_EQ(level, 1.0f);
    }
}

} // namespace
} // namespace quorvane
