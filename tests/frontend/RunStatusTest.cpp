/*
 * Checks the JSON line that ToJson makes of a RunStatus. One filled status is converted and
 * searched for its figures, then the same object is changed and converted again to see the
 * transmitter's effect on the multiplex fields.
 */
#include "frontend/RunStatus.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(RunStatusTest, OneLineWithEveryFigureAndNullForSilence) {
    RunStatus status;
    status.uptimeSeconds = 12.34;
    status.inputPeakDbfs = {-3.5, -INFINITY};
    status.shortTermLufs = -14.25;
    status.bands = 3;
    status.gainReductionDb = {1.5, 0.0, 6.25};
    status.reloads = 2;
    status.settingsFile = "a \"b\"\n.qvp";
    const std::string json = ToJson(status);

    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_NE(json.find("\"uptime_seconds\":12.3,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"input_peak_dbfs\":[-3.50,null]"), std::string::npos) << json;
    // Never set above: a fresh status counts as silent.
    EXPECT_NE(json.find("\"output_peak_dbfs\":[null,null]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"short_term_lufs\":-14.25"), std::string::npos) << json;
    // A reduction of 0.0 is a real figure and stays a number, unlike silence.
    EXPECT_NE(json.find("\"gain_reduction_db\":[1.50,0.00,6.25]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"reloads\":2"), std::string::npos) << json;
    EXPECT_NE(json.find("\"settings_file\":\"a \\\"b\\\"\\u000a.qvp\""), std::string::npos) << json;
    // The multiplex figures mean nothing without the transmitter.
    status.mpxPowerDbr = 1.0;
    status.pilot = true;
    EXPECT_NE(ToJson(status).find("\"mpx_power_dbr\":null,\"pilot\":false"), std::string::npos);
    status.transmitter = true;
    EXPECT_NE(ToJson(status).find("\"mpx_power_dbr\":1.00,\"pilot\":true"), std::string::npos);
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.back(), '}');
}

} // namespace
} // namespace quorvane
