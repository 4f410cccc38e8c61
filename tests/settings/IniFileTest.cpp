/*
 * Checks the settings reader from text in memory up to files on disk. A table of small texts fixes
 * the lookup rules, and further tests cover copying into a fixed buffer, UTF-16 input and the test
 * for sections. The disk tests each work in a fresh temporary folder that is removed afterwards.
 * They separate a file that cannot be read, which gives no object, from one that is read but holds
 * no usable keys, which gives an object whose lookups return an empty string.
 */
#include "settings/IniFile.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace quorvane {
namespace {

using test::PrintTo;

struct LookupCase {
    const char* name;
    const char* text;     // file contents
    const char* section;  // asked for
    const char* key;      // asked for
    // A key with an empty value and a missing key both give "", so these cases cannot tell them
    // apart.
    const char* expected; // value found; "" for missing
};

class IniLookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(IniLookupTest, FindsValue) {
    const LookupCase& c = GetParam();
    const IniFile ini = IniFile::Parse(c.text);
    EXPECT_EQ(ini.Value(c.section, c.key), c.expected);
}

// The first match decides and nothing is merged. In FirstSectionWins the key stands in a second
// section of the same name and is not found; in FirstEmptyKeyStillWins the empty first value hides
// the later 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniLookupTest,
    testing::ValuesIn(std::vector<LookupCase>{
        {"Plain", "[Common]\nPre amplifier=2\n", "Common", "Pre amplifier", "2"},
        {"SectionCaseBlind", "[COMMON]\nPre amplifier=2\n", "common", "Pre amplifier", "2"},
        {"KeyCaseBlind", "[FM Transmitter]\nRDS RadioText Enabled=0\n", "FM Transmitter",
         "RDS RadioText enabled", "0"},
        {"BlanksTrimmed", "  [ Common ]  \n\t Pre amplifier \t=  2,5 \t\n", "Common",
         "Pre amplifier", "2,5"},
        {"CrLfLines", "[Common]\r\nPre amplifier=2\r\nPost amplifier=3\r\n", "Common",
         "Pre amplifier", "2"},
        {"LastLineWithoutEnd", "[Common]\nPost amplifier=3", "Common", "Post amplifier", "3"},
        {"ValueKeepsInnerBlanksAndEquals", "[S]\nk= a = b \n", "S", "k", "a = b"},
        {"EmptyValueIsMissing", "[S]\nk=\n", "S", "k", ""},
        {"FirstKeyWins", "[S]\nk=1\nK=2\n", "S", "k", "1"},
        {"FirstEmptyKeyStillWins", "[S]\nk=\nk=2\n", "S", "k", ""},
        {"FirstSectionWins", "[S]\na=1\n[s]\nk=2\n", "S", "k", ""},
        {"OtherSectionNotSearched", "[A]\nk=1\n[B]\nj=2\n", "B", "k", ""},
        {"CommentLineIgnored", "[S]\n;k=1\nk=2\n", "S", "k", "2"},
        {"IndentedCommentIgnored", "[S]\n   ; k=1\n", "S", "; k", ""},
        {"KeyBeforeAnySection", "k=1\n[S]\n", "S", "k", ""},
        {"LineWithoutEquals", "[S]\nk\nj=2\n", "S", "k", ""},
        {"ByteOrderMark", "\xEF\xBB\xBF[S]\nk=1\n", "S", "k", "1"},
        {"MissingSection", "[S]\nk=1\n", "T", "k", ""},
        {"NegativeNumberedKey", "[Multiband Compressor]\nMaximum volume - Band -1=5\n",
         "multiband compressor", "maximum volume - band -1", "5"},
    }),
    test::CaseName());

// The copy is cut to the buffer, terminated, and the count of copied characters returned.
TEST(IniFileTest, GetStringCutsToBuffer) {
    const IniFile ini = IniFile::Parse("[S]\nk=abcdef\n");
    char buffer[8];
    // Six characters and the terminator fit into 8. The count returned leaves the terminator out.
    EXPECT_EQ(ini.GetString("S", "k", buffer, 8), 6);
    EXPECT_STREQ(buffer, "abcdef");
    // A size of 4 holds three characters and the terminator, so the return value is the cut
    // length, not the length of the stored value.
    EXPECT_EQ(ini.GetString("S", "k", buffer, 4), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(ini.GetString("S", "k", buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    // A marker: the call before left a terminator here, so without it a stray write of another
    // terminator would go unseen.
    buffer[0] = 'x';
    EXPECT_EQ(ini.GetString("S", "k", buffer, 0), 0);
    EXPECT_EQ(buffer[0], 'x'); // nothing written into a buffer of no size
    // A missing key still writes the terminator, which replaces the marker, so a caller can read
    // the buffer without checking the count.
    EXPECT_EQ(ini.GetString("S", "missing", buffer, 8), 0);
    EXPECT_STREQ(buffer, "");
}

class IniFileOnDiskTest : public testing::Test {
protected:
    void SetUp() override {
        // A folder of its own per process, so parallel runs of other builds never share it.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvane-ini-XXXXXX").string();
        // mkdtemp writes the final name into pattern itself, so the string must be writable and
        // the path may be built from it only after the call. On failure the path stays empty.
        directory =
            ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
        // A fatal failure here skips the test body, which would otherwise write relative to the
        // current folder. TearDown still runs, and remove_all on an empty path removes nothing.
        ASSERT_FALSE(directory.empty());
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::filesystem::path directory;
};

TEST_F(IniFileOnDiskTest, LoadsFile) {
    const std::filesystem::path path = directory / "a.qvp";
    // Binary mode keeps the line ends exactly as written on any platform.
    std::ofstream(path, std::ios::binary) << "[Common]\r\nPre amplifier=2\r\n";
    const std::optional<IniFile> ini = IniFile::Load(path.string());
    ASSERT_TRUE(ini.has_value());
    EXPECT_EQ(ini->Value("Common", "Pre amplifier"), "2");
}

TEST_F(IniFileOnDiskTest, BareNameIsLookedUpInCurrentDirectory) {
    std::ofstream(directory / "bare.qvp", std::ios::binary) << "[S]\nk=1\n";
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    const std::optional<IniFile> ini = IniFile::Load("bare.qvp");
    // The current directory belongs to the whole process. It is put back before the assertions,
    // since a failed ASSERT leaves the test at once and TearDown removes the folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(ini.has_value());
    EXPECT_EQ(ini->Value("S", "k"), "1");
}

TEST_F(IniFileOnDiskTest, UnreadableFilesAreReported) {
    EXPECT_FALSE(IniFile::Load((directory / "missing.qvp").string()).has_value());
    // Some systems let a directory be opened like a file and fail only when it is read, so this is
    // a different case from the missing file.
    EXPECT_FALSE(IniFile::Load(directory.string()).has_value()); // a directory
}

TEST_F(IniFileOnDiskTest, BinaryFileReadsAsNoKeys) {
    const std::filesystem::path path = directory / "noise.qvp";
    std::string bytes;
    for (int i = 0; i < 4096; ++i) {
        // 7919 is odd, so its multiples modulo 256 pass through all 256 byte values before
        // repeating; 4096 bytes hold each value 16 times, zero bytes and line ends among them. The
        // first two are 0x00 and 0xEF, so no byte order mark is formed.
        bytes += static_cast<char>((i * 7919) & 0xFF);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    const std::optional<IniFile> ini = IniFile::Load(path.string());
    ASSERT_TRUE(ini.has_value());
    EXPECT_EQ(ini->Value("Common", "Pre amplifier"), "");
}

TEST_F(IniFileOnDiskTest, FileLongerThanTheLimitIsUnreadable) {
    const std::string line = "[Common]\nPre amplifier=2\n";
    // Fills the file to exactly the limit. The padding starts on a new line with a semicolon, so
    // it reads as one long comment and leaves the key intact.
    std::string text = line + std::string(IniFile::kMaxFileBytes - line.size(), ';');
    std::ofstream(directory / "full.qvp", std::ios::binary) << text;
    std::ofstream(directory / "over.qvp", std::ios::binary) << text + ";";
    const std::optional<IniFile> full = IniFile::Load((directory / "full.qvp").string());
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->Value("Common", "Pre amplifier"), "2");
    // One byte over the limit refuses the whole file; it is not cut and read in part, although the
    // key stands at its start.
    EXPECT_FALSE(IniFile::Load((directory / "over.qvp").string()).has_value());
    // An endless file is read only up to the limit.
    EXPECT_FALSE(IniFile::Load("/dev/zero").has_value());
}

// UTF-16 with a byte order mark, as some editors save: the same settings as in UTF-8.
TEST(IniFileEncodingTest, Utf16WithByteOrderMarkReadsAsText) {
    // "[FM Transmitter]", "RDS RadioText text=Ä 𝄞" (a letter beyond ASCII and one beyond the
    // 16-bit plane, which UTF-16 writes as a surrogate pair).
    const std::u16string source = u"[FM Transmitter]\r\nRDS RadioText text=\u00C4 "
                                  u"\U0001D11E\r\n[Common]\r\nPre amplifier=2\r\n";
    for (const bool bigEndian : {false, true}) {
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        // Goes through 16-bit units, not characters: U+1D11E is the two units D834 and DD1E, each
        // written in the chosen byte order.
        for (const char16_t unit : source) {
            const char high = static_cast<char>(unit >> 8);
            const char low = static_cast<char>(unit & 0xFF);
            // The braces build a string of exactly two bytes, so a zero byte is kept. The letter F
            // is 00 46 in big-endian order, and a C string would end at its first byte.
            bytes += bigEndian ? std::string{high, low} : std::string{low, high};
        }
        const IniFile ini = IniFile::Parse(bytes);
        EXPECT_EQ(ini.Value("Common", "Pre amplifier"), "2") << bigEndian;
        // The value comes back as UTF-8: C3 84 for the letter, and the surrogate pair joined into
        // the single four-byte sequence F0 9D 84 9E.
        EXPECT_EQ(ini.Value("FM Transmitter", "RDS RadioText text"), "\xC3\x84 \xF0\x9D\x84\x9E")
            << bigEndian;
    }
}

TEST(IniFileSectionsTest, TextWithoutSectionLineHasNoSections) {
    EXPECT_FALSE(IniFile::Parse("Pre amplifier=2\nsome text\n").HasSections());
    EXPECT_FALSE(IniFile::Parse("").HasSections());
    // A section line is enough, even with no key under it and a comment before it. Keys without a
    // section, as in the first text, do not count.
    EXPECT_TRUE(IniFile::Parse("; comment\n[Common]\n").HasSections());
}

} // namespace
} // namespace quorvane
