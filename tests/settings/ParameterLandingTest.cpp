// Keys whose value in force lives in Parameters: each lands in a field of its own, with the
// offset the table gives it, and comes back unchanged.

#include "settings/SettingsKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

namespace quorvane {
namespace {

SettingsRecord RoundTrip(const SettingsRecord& record) {
    Parameters parameters;
    LandInParameters(record, parameters);
    SettingsRecord captured;
    CaptureFromParameters(parameters, captured);
    return captured;
}

bool Lands(const SettingKey& entry) {
    return !std::holds_alternative<std::monostate>(entry.inForce);
}

// Changing one landed field of the record changes that field alone after a round trip through
// Parameters: two keys that shared a parameter would both change. The new values (the other
// flag, the next integer, 2 or 3) are exact under the offsets of 1.25 and -1.
TEST(ParameterLanding, EveryLandedKeyHasAParameterOfItsOwn) {
    const SettingsRecord builtIn;
    const SettingsRecord baseline = RoundTrip(builtIn);
    int landed = 0;
    for (const SettingKey& entry : SettingsKeys()) {
        if (!Lands(entry)) {
            continue;
        }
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
            EXPECT_TRUE(RoundTrip(changed) == expected)
                << "[" << entry.section << "] " << entry.KeyName(index);
            ++landed;
        }
    }
    EXPECT_GT(landed, 0);
}

// The table's defaults are the built-in parameters in force, with the offsets applied.
TEST(ParameterLanding, BuiltInRecordGivesTheBuiltInParameters) {
    Parameters parameters;
    LandInParameters(SettingsRecord{}, parameters);
    EXPECT_TRUE(parameters.removeRemainingLoudPeaks); // "Remove remaining loud peaks"=1
    EXPECT_TRUE(parameters.multibandEnabled);
    EXPECT_FALSE(parameters.singlebandEnabled);
    EXPECT_EQ(parameters.preAmplifier, 4.0f);
    EXPECT_EQ(parameters.quality, 1);
    EXPECT_EQ(parameters.mpxOversamplingMode, 1); // "Follow main Quality setting"
    EXPECT_EQ(parameters.extraLoudness, 0.0f);    // "Extra loudness"=1 is none
    EXPECT_EQ(parameters.punch, 0.225f + 1.25f);  // "Extra loudness - Punchy" plus 1.25
    for (const float level : parameters.relativeNoiseGateLevel) {
        EXPECT_EQ(level, 1.0f);
    }
}

} // namespace
} // namespace quorvane
