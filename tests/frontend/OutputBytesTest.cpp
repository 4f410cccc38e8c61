// The sound does not change by accident: the generated programme through the built-in defaults,
// through a heavy preset and through the FM transmitter gives the very bytes recorded from the
// program as it stands. A refactoring, a new vector path or a compiler upgrade that moves one
// bit of one sample fails here, not in a listener's ear.
//
// To re-record after a change that is meant to alter the sound: run this test, take the
// digests its failure messages print ("actual digest"), put them in the constants below, and
// say in the commit what changed in the sound and why. The programme's own digest tells a
// change in the signal generator apart from one in the processing.

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

using Bytes = std::vector<unsigned char>;

// FNV-1a, 64 bits: small, and any changed byte changes it.
std::uint64_t Digest(const Bytes& bytes) {
    std::uint64_t hash = 0xCBF29CE484222325u;
    for (const unsigned char b : bytes) {
        hash = (hash ^ b) * 0x100000001B3u;
    }
    return hash;
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, value);
    return text;
}

// The signal generator's built-in programme: ten seconds of 44.1 kHz stereo.
constexpr std::uint64_t kProgrammeDigest = 0xA8B9C1CF112490D7u;
constexpr std::size_t kProgrammeBytes = 1764044;

struct RecordedCase {
    const char* name;
    const char* settings; // nullptr: the built-in defaults, no settings file
    std::uint64_t digest; // of the whole output file
};

// The heavy preset of the CI script's byte comparison: quality 0, the noise gate, the
// singleband compressor, the very-high-quality multiband, the stereo image and boost with its
// reverb protection, and the output filter, all at once.
constexpr const char* kHeavy = "[Quorvane Configuration]\n"
                               "CPU usage - Quality=0\n"
                               "[Noise Gate]\n"
                               "Enabled=1\n"
                               "[Singleband Compressor]\n"
                               "Enabled=1\n"
                               "[Multiband Compressor]\n"
                               "Very high quality enabled=1\n"
                               "[Stereo]\n"
                               "Stereo Image Enabled=1\n"
                               "Image width amplifier=1.5\n"
                               "Extra phase shift=0.3\n"
                               "Mono or stereo only=0.2\n"
                               "Stereo Boost Enabled=1\n"
                               "Stereo Boost Excessive Reverb Protection Enabled=1\n"
                               "[Output Filter]\n"
                               "Enabled=1\n";

// The FM transmitter with the stereo encoder, its composite as the output at the stream rate:
// the mono sum under the 19 kHz pilot.
constexpr const char* kFmPilot = "[FM Transmitter]\n"
                                 "Enabled=1\n"
                                 "Stereo encoder enabled=1\n";

class RecordedOutput : public testing::TestWithParam<RecordedCase> {};

TEST_P(RecordedOutput, IsByteForByteAsRecorded) {
    const RecordedCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(RunProgram({QUORVANE_SIGGEN, dir.Path("programme.wav")}).exitCode, 0);
    const Bytes programme = ReadFile(dir.Path("programme.wav"));
    ASSERT_EQ(programme.size(), kProgrammeBytes);
    ASSERT_EQ(Hex(Digest(programme)), Hex(kProgrammeDigest))
        << "the signal generator changed: the outputs below cannot be compared";

    std::vector<std::string> arguments = {QUORVANE_BINARY, dir.Path("programme.wav"),
                                          dir.Path("out.wav")};
    if (c.settings != nullptr) {
        Bytes settings;
        AppendText(settings, c.settings);
        WriteFile(dir.Path("settings.qvp"), settings);
        arguments.push_back(dir.Path("settings.qvp"));
    }
    const ProgramResult result = RunProgram(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const Bytes output = ReadFile(dir.Path("out.wav"));
    EXPECT_EQ(output.size(), programme.size());
    EXPECT_EQ(Hex(Digest(output)), Hex(c.digest)) << "actual digest: " << Hex(Digest(output));
}

INSTANTIATE_TEST_SUITE_P(Presets, RecordedOutput,
                         testing::Values(RecordedCase{"Defaults", nullptr, 0xA0948EFE3C163D13u},
                                         RecordedCase{"Heavy", kHeavy, 0x856FFE8E9CEAA620u},
                                         RecordedCase{"FmPilot", kFmPilot, 0x95221448D58E99AFu}),
                         CaseName());

} // namespace
} // namespace quorvane::test
