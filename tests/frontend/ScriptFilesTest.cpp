/*
 * Exercises RegularScriptFiles, which reads the files that RDS text scripts name, and the warnings
 * it prints. A read returns the number of bytes placed in the caller's buffer, or -1 when the name
 * is refused or cannot be read. The first tests cover file kinds and a script that names a FIFO;
 * the later ones pass a temporary file as the console and count the messages in it. The reader
 * remembers what it has warned about, so tests of repeated reads keep one object for all of them.
 */
#include "frontend/ScriptFiles.h"

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

using test::TempDir;

// Runs `body` in a child process and reports whether it finished within the time allowed,
// so that a read that blocks fails the test instead of hanging it.
bool FinishesWithin(std::chrono::milliseconds limit, bool (*body)(const std::string&),
                    const std::string& argument) {
    // A separate process can be killed while stuck in a system call, which a thread cannot. The
    // child leaves through _exit, so it neither runs the exit handlers nor flushes the stdio
    // buffers it inherited from the test program.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body(argument) ? 0 : 1);
    }
    // The steady clock keeps the limit unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG makes this a poll. A child that died from a signal fails WIFEXITED and counts as
        // not finished, just like one whose body returned false.
        if (::waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

TEST(ScriptFiles, ReadsTheStartOfARegularFileOnly) {
    TempDir dir;
    // One mebibyte, larger than kMaxFileBytes, so the read has to stop at the size of the buffer.
    std::vector<unsigned char> large(1 << 20);
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<unsigned char>('a' + i % 26);
    }
    test::WriteFile(dir.Path("huge.log"), large);
    RegularScriptFiles files;
    std::vector<char> buffer(RdsTextScript::kMaxFileBytes);
    EXPECT_EQ(files.read(dir.Path("huge.log"), buffer.data(), buffer.size()),
              static_cast<long>(RdsTextScript::kMaxFileBytes));
    // The letters repeat every 26 bytes: 27 % 26 = 1, which is 'b'.
    EXPECT_EQ(buffer[27], 'b');
    test::WriteFile(dir.Path("short.txt"), {'h', 'i'});
    EXPECT_EQ(files.read(dir.Path("short.txt"), buffer.data(), buffer.size()), 2);
    EXPECT_EQ(files.read(dir.Path("missing.txt"), buffer.data(), buffer.size()), -1);
    EXPECT_EQ(files.read(dir.Path(""), buffer.data(), buffer.size()), -1); // a directory
    // A device that opens at once and never reaches its end; it is refused because it is not a
    // regular file.
    EXPECT_EQ(files.read("/dev/zero", buffer.data(), buffer.size()), -1);
}

// Runs in the child process. The script is an A, the contents of the named file and a B, so a FIFO
// that inserts nothing leaves "AB".
bool ReadFifoThroughAScript(const std::string& fifo) {
    RegularScriptFiles files;
    RdsTextScript script;
    script.set("A\\R\"" + fifo + "\"B");
    ScriptFrame frame;
    return script.nextFrame(frame, ScriptServices{nullptr, {}, &files}) && frame.text == "AB";
}

TEST(ScriptFiles, AFifoInAScriptInsertsNothingAndDoesNotBlock) {
    TempDir dir;
    const std::string fifo = dir.Path("pipe");
    // Nobody opens the writing end, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(FinishesWithin(std::chrono::seconds(60), ReadFifoThroughAScript, fifo));
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

using test::PrintTo;
using test::TempDir;

// What the console got, from a file that stands in for it.
class Console {
public:
    Console() : file(std::tmpfile()) {}
    ~Console() { std::fclose(file); }
    // A copy would close the same stream twice.
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    std::string Text() {
        // C requires a flush or a repositioning between writing to a stream and reading from it.
        std::fflush(file);
        std::rewind(file);
        std::string text;
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
            text.push_back(static_cast<char>(c));
        }
        return text;
    }
    std::FILE* file;
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The buffer is new for each call; what lasts from one read to the next is the state in `files`.
long ReadOnce(RegularScriptFiles& files, const std::string& name) {
    std::vector<char> buffer(RdsTextScript::kMaxFileBytes);
    return files.read(name, buffer.data(), buffer.size());
}

TEST(ScriptFiles, RelativeNamesAreTakenFromTheSettingsFolder) {
    TempDir dir;
    test::WriteFile(dir.Path("np.txt"), {'O', 'K'});
    RegularScriptFiles files;
    // Drops the trailing slash, so the reader has to put its own separator between the folder and
    // the name.
    files.baseDirectory = dir.Path("").substr(0, dir.Path("").size() - 1);
    EXPECT_EQ(ReadOnce(files, "np.txt"), 2);
    EXPECT_EQ(ReadOnce(files, dir.Path("np.txt")), 2); // absolute names stay as they are
}

// Five failures in a row give one warning. The first good read reports the recovery and rearms the
// warning, so the failures after the unlink give the second one.
TEST(ScriptFiles, AMissingFileIsWarnedOnceAndAgainAfterItCameBack) {
    TempDir dir;
    Console console;
    RegularScriptFiles files;
    files.console = console.file;
    const std::string name = dir.Path("np.txt");
    for (int frame = 0; frame < 5; ++frame) {
        EXPECT_EQ(ReadOnce(files, name), -1);
    }
    test::WriteFile(name, {'A'});
    EXPECT_EQ(ReadOnce(files, name), 1);
    EXPECT_EQ(ReadOnce(files, name), 1);
    ASSERT_EQ(::unlink(name.c_str()), 0);
    EXPECT_EQ(ReadOnce(files, name), -1);
    EXPECT_EQ(ReadOnce(files, name), -1);
    const std::string text = console.Text();
    EXPECT_EQ(
        Count(text, "Warning: cannot read RDS text file " + name + ": No such file or directory\n"),
        2u)
        << text;
    EXPECT_EQ(Count(text, "RDS text file " + name + " can be read again\n"), 1u) << text;
}

// The name comes from a function because the temporary folder does not exist yet when the table of
// cases is built.
struct RefusedCase {
    const char* name;
    std::string (*path)(const TempDir& dir); // the name a script gives
    const char* reason;
};

class RefusedScriptFile : public testing::TestWithParam<RefusedCase> {};

// With --rds-files the folder of dir/rds/; a shared preset must not put the machine's secrets
// or the kernel's state on air.
TEST_P(RefusedScriptFile, InsertsNothingAndIsWarnedOnce) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.Path("rds").c_str(), 0700), 0);
    test::WriteFile(dir.Path("rds/np.txt"), {'O', 'K'});
    test::WriteFile(dir.Path("secret.txt"), {'P', 'W'});
    // The link's own name lies inside the allowed folder while its target does not, so comparing
    // names alone would let it through.
    ASSERT_EQ(::symlink(dir.Path("secret.txt").c_str(), dir.Path("rds/link.txt").c_str()), 0);
    std::string reason;
    Console console;
    RegularScriptFiles files;
    files.console = console.file;
    // An empty result means failure, with the cause left in `reason`.
    files.allowedDirectory = ResolveScriptDirectory(dir.Path("rds"), reason);
    ASSERT_FALSE(files.allowedDirectory.empty()) << reason;
    files.baseDirectory = dir.Path("rds");
    // Shows that the folder limit does not simply refuse everything.
    EXPECT_EQ(ReadOnce(files, "np.txt"), 2); // inside: read
    const std::string name = GetParam().path(dir);
    EXPECT_EQ(ReadOnce(files, name), -1);
    EXPECT_EQ(ReadOnce(files, name), -1);
    const std::string text = console.Text();
    EXPECT_EQ(Count(text, "Warning: cannot read RDS text file "), 1u) << text;
    EXPECT_NE(text.find(GetParam().reason), std::string::npos) << text;
}

const RefusedCase kRefusedCases[] = {
    {"OutsideTheFolder", [](const TempDir& dir) { return dir.Path("secret.txt"); },
     "not inside the --rds-files directory"},
    {"DotDotOutOfTheFolder", [](const TempDir&) { return std::string("../secret.txt"); },
     "not inside the --rds-files directory"},
    {"LinkOutOfTheFolder", [](const TempDir&) { return std::string("link.txt"); },
     "not inside the --rds-files directory"},
    {"SystemFile", [](const TempDir&) { return std::string("/etc/passwd"); },
     "not inside the --rds-files directory"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedScriptFile, testing::ValuesIn(kRefusedCases),
                         test::CaseName());

TEST(ScriptFiles, KernelPseudoFilesAreNeverRead) {
    // Readable regular files as stat sees them, but views of the kernel and its processes.
    Console console;
    // No allowed folder is set, so the refusal must come from the kind of file system and not from
    // the folder limit.
    RegularScriptFiles files;
    files.console = console.file;
    for (const char* name : {"/proc/self/environ", "/proc/version", "/sys/kernel/osrelease"}) {
        // The word struct is needed because a function of the same name hides the type.
        struct stat status {};
        if (::stat(name, &status) != 0) {
            continue; // not mounted here
        }
        EXPECT_EQ(ReadOnce(files, name), -1) << name;
    }
    const std::string text = console.Text();
    EXPECT_NE(text.find("/proc/self/environ: it is on the kernel's procfs"), std::string::npos)
        << text;
}

} // namespace
} // namespace quorvane
