/*
 * Checks how the start-up decisions follow from a StartupEnvironment record. Most tests fill the
 * record by hand, so processor count, ini path and start time are decided without touching the
 * process. Only the last test sets real variables and lets ReadStartupEnvironment fill the record.
 */
#include "settings/StartupEnvironment.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

namespace quorvane {
namespace {

struct ProcessorCase {
    const char* name;
    // When set, this alone decides and `online` is ignored: "1" with 8 online is still single.
    std::optional<std::string> variable; // "NUMBER_OF_PROCESSORS"
    long online;
    bool multiProcessor;
};

std::ostream& operator<<(std::ostream& os, const ProcessorCase& c) {
    return os << c.name;
}

class ProcessorCount : public testing::TestWithParam<ProcessorCase> {};

TEST_P(ProcessorCount, DecidesTheMultiProcessorFlag) {
    StartupEnvironment environment;
    environment.numberOfProcessors = GetParam().variable;
    environment.onlineProcessors = GetParam().online;
    EXPECT_EQ(MultiProcessorFrom(environment), GetParam().multiProcessor);
}

const ProcessorCase kProcessorCases[] = {
    {"VariableOne", "1", 8, false},
    {"VariableTwo", "2", 1, true},
    {"VariableZeroOne", "01", 1, true}, // only exactly "1" means one processor
    {"VariableTwelve", "12", 1, true},
    {"UnsetOneOnline", std::nullopt, 1, false},
    {"UnsetFourOnline", std::nullopt, 4, true},
    {"UnsetCountUnknown", std::nullopt, -1, false},
};

// GoogleTest needs these names unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProcessorCount, testing::ValuesIn(kProcessorCases),
                         test::CaseName());

TEST(StartupEnvironment, IniPathIsInTheHomeDirectoryOrTheRoot) {
    StartupEnvironment environment;
    EXPECT_EQ(IniPathFrom(environment), "/dsp_quorvane.ini");
    environment.home = "/home/studio";
    EXPECT_EQ(IniPathFrom(environment), "/home/studio/dsp_quorvane.ini");
    // A trailing slash must not be doubled.
    environment.home = "/home/studio/";
    EXPECT_EQ(IniPathFrom(environment), "/home/studio/dsp_quorvane.ini");
    // With the 17 characters of "/dsp_quorvane.ini" this would make 617; the result must be
    // exactly the limit long.
    environment.home = std::string(600, 'h');
    EXPECT_EQ(IniPathFrom(environment).size(), kMaxIniPathLength);
}

TEST(StartupEnvironment, SourceDateEpochMustBeWholeSeconds) {
    StartupEnvironment environment;
    EXPECT_FALSE(ReproducibleStartFrom(environment));
    // A lenient parse would take 12 from "12x" or skip the space in " 7"; the whole text must be
    // digits.
    for (const char* bad : {"", "12x", "-5", "1.5", " 7"}) {
        environment.sourceDateEpoch = bad;
        EXPECT_FALSE(ReproducibleStartFrom(environment)) << '"' << bad << '"';
    }
    environment.sourceDateEpoch = "1230768000";
    EXPECT_EQ(ReproducibleStartFrom(environment), 1230768000);
}

TEST(StartupEnvironment, ReadsTheProcessEnvironment) {
    ::setenv("NUMBER_OF_PROCESSORS", "3", 1);
    ::setenv("SOURCE_DATE_EPOCH", "86400", 1);
    ::unsetenv("HOME");
    // Read before the variables are removed; the checks below then rely on the record's own
    // copies.
    const StartupEnvironment environment = ReadStartupEnvironment();
    ::unsetenv("NUMBER_OF_PROCESSORS");
    ::unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(environment.numberOfProcessors, "3");
    EXPECT_EQ(environment.sourceDateEpoch, "86400");
    EXPECT_FALSE(environment.home);
    EXPECT_GE(environment.onlineProcessors, 1);
}

} // namespace
} // namespace quorvane
