// The options as a user types them: a stray or mistyped option is refused and never becomes a
// file name, --help and --version answer and exit 0.

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

const std::string kProgram = QUORVANE_BINARY;

// directory_iterator gives no particular order. That does not matter while the expected list has
// one name; a comparison with several would need sorting first.
std::vector<std::string> Entries(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
        names.push_back(entry.path().filename());
    }
    return names;
}

struct RefusedCase {
    const char* name;
    // "@in.pcm" becomes the path of in.pcm in the scratch folder, while arguments without the sign
    // are passed on as they stand.
    std::vector<std::string> arguments; // after the program; "@" stands for the scratch folder
    const char* said;                   // on the console, before the usage text
};

class RefusedArguments : public ::testing::TestWithParam<RefusedCase> {};

// Exit 1 with the reason and the usage text; no file is created or read as settings.
TEST_P(RefusedArguments, AreAUsageErrorAndCreateNothing) {
    TempDir dir;
    // The input exists and is readable, so a refusal cannot be put down to a missing file.
    WriteFile(dir.Path("in.pcm"), NoiseBytes(2000, 3));
    std::vector<std::string> args = {kProgram};
    for (const std::string& argument : GetParam().arguments) {
        args.push_back(argument[0] == '@' ? dir.Path(argument.substr(1)) : argument);
    }
    const ProgramResult result = RunProgram(args);
    EXPECT_EQ(result.exitCode, 1) << result.console;
    // Reason and usage text are sought as one string, so nothing may be printed between them.
    EXPECT_NE(result.console.find(std::string("Error: ") + GetParam().said + "\nUsage: quorvane "),
              std::string::npos)
        << result.console;
    // The input must be the only entry left, so a file opened for output before the arguments were
    // fully checked would show here.
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"in.pcm"});
}

// The settings files named in the last row do not exist, yet the expected reason concerns the
// options: the arguments are judged before a file is opened. In the row with --report given twice
// the two names differ, and neither may quietly win.
const RefusedCase kRefused[] = {
    {"StrayOptionBetweenFiles", {"@in.pcm", "--quiet", "@out.pcm"}, "unknown option --quiet"},
    {"ShortOption", {"-v", "@in.pcm", "@out.pcm"}, "unknown option -v"},
    {"MisspeltOption",
     {"--mpx_out", "@mpx.wav", "@in.pcm", "@out.pcm"},
     "unknown option --mpx_out"},
    {"OptionWithoutItsFile", {"@in.pcm", "@out.pcm", "--mpx-out"}, "--mpx-out needs MPXFILE"},
    {"OptionTwice",
     {"--report", "@a.json", "--report", "@b.json", "@in.pcm", "@out.pcm"},
     "--report is given twice"},
    {"TemplateWithTwoSettingsFiles",
     {"--write-settings", "@t.qvp", "@a.qvp", "@b.qvp"},
     "--write-settings takes one settings file at most and no other option"},
};

INSTANTIATE_TEST_SUITE_P(CommandLine, RefusedArguments, ::testing::ValuesIn(kRefused),
                         test::CaseName());

// An option may stand after the file names, and "--" lets a file name start with "-".
TEST(Options, StandAnywhereAndDoubleDashEndsThem) {
    TempDir dir;
    const std::vector<unsigned char> input = NoiseBytes(3000, 4);
    WriteFile(dir.Path("-in.pcm"), input);
    const std::string settings = TransparentSettings(dir);
    const std::filesystem::path before = std::filesystem::current_path();
    // The names have to reach the program bare, as "-in.pcm" with its leading dash, and that works
    // only from inside the folder. The working directory belongs to the whole process and is
    // inherited by the programs started below.
    std::filesystem::current_path(dir.Path(""));
    const ProgramResult result = RunProgram({kProgram, "--", "-in.pcm", "out.pcm", settings});
    // "./-in.pcm" names the same file without a leading dash and so needs no "--". The option
    // comes after three file names here, where it must still be recognised.
    const ProgramResult after =
        RunProgram({kProgram, "./-in.pcm", "later.pcm", settings, "--report", "run.json"});
    // Goes back before the first ASSERT, because a failing ASSERT leaves the test at once and
    // later tests would then run in the scratch folder.
    std::filesystem::current_path(before);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    ExpectSameAudio(input, ReadFile(dir.Path("out.pcm")));
    ASSERT_EQ(after.exitCode, 0) << after.console;
    // Same input and settings, so asking for a report must not change a byte of the audio.
    EXPECT_EQ(ReadFile(dir.Path("later.pcm")), ReadFile(dir.Path("out.pcm")));
    EXPECT_TRUE(FileExists(dir.Path("run.json")));
}

TEST(Options, HelpListsEveryOptionAndExitsZero) {
    const ProgramResult result = RunProgram({kProgram, "--help"});
    EXPECT_EQ(result.exitCode, 0) << result.console;
    // The help is expected in the program's output, unlike the usage text after an error, which
    // the tests look for on the console.
    const std::string text(result.output.begin(), result.output.end());
    for (const char* option : {"--mpx-out MPXFILE", "--report FILE.json", "--rds-files DIR",
                               "--in-place", "--write-settings FILE", "--help", "--version"}) {
        // The line break and two spaces before, and the line break after, demand a line of its own
        // for each option; a mention inside a sentence does not count.
        EXPECT_NE(text.find(std::string("\n  ") + option + "\n"), std::string::npos) << option;
    }
    EXPECT_NE(text.find("Usage: quorvane [options] infile outfile [qvpfile]\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find(".exe"), std::string::npos) << text;
    EXPECT_EQ(text.find("C:\\"), std::string::npos) << text;
}

TEST(Options, VersionIsTheProjectVersion) {
    const ProgramResult result = RunProgram({kProgram, "--version"});
    EXPECT_EQ(result.exitCode, 0) << result.console;
    // Compares the whole output, so a progress message or a second line would fail too.
    EXPECT_EQ(std::string(result.output.begin(), result.output.end()),
              std::string("Quorvane ") + QUORVANE_VERSION + "\n");
}

} // namespace
} // namespace quorvane::test
