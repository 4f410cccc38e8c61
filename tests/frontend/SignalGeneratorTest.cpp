// The bundled signal generator as a user calls it: an option it does not know is a usage
// error, never the name of the file it writes.

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace quorvane::test {
namespace {

using test::PrintTo;

struct OptionCase {
    const char* name;
    const char* option;
};

class UnknownOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(UnknownOption, PrintsTheUsageAndWritesNothing) {
    const std::string option = GetParam().option;
    ASSERT_NE(::access(option.c_str(), F_OK), 0) << "a file " << option << " is in the way";
    const ProgramResult result = RunProgram({QUORVANE_SIGGEN, option});
    const bool written = ::access(option.c_str(), F_OK) == 0;
    if (written) {
        ::unlink(option.c_str());
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find("Usage: quorvane-siggen"), std::string::npos) << result.console;
    EXPECT_TRUE(result.output.empty());
    EXPECT_FALSE(written) << "wrote a file named " << option;
}

INSTANTIATE_TEST_SUITE_P(Options, UnknownOption,
                         ::testing::Values(OptionCase{"Help", "--help"},
                                           OptionCase{"ShortHelp", "-h"},
                                           OptionCase{"Misspelt", "--dens"}),
                         test::CaseName());

} // namespace
} // namespace quorvane::test
