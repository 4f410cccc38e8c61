/*
 * Checks that file reads made for a text script are bounded and cannot hang. RegularScriptFiles is
 * called directly on regular files, a missing path, a directory and a device, and then through
 * RdsTextScript on a FIFO. Since a faulty FIFO read would block for good, that case runs in a
 * forked child which the parent polls and kills at a deadline.
 */
#include "frontend/ScriptFiles.h"

#include "ProgramRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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
    // The child reports the result of `body` through its exit status, 0 for true, because its
    // memory is separate from the parent's.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body(argument) ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop can watch the
        // deadline. A child ended by a signal counts as a failure, as does a nonzero status.
        if (::waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

// A read returns the number of bytes stored, capped at the buffer size, or -1 for a path that is
// not a readable regular file.
TEST(ScriptFiles, ReadsTheStartOfARegularFileOnly) {
    TempDir dir;
    std::vector<unsigned char> large(1 << 20);
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<unsigned char>('a' + i % 26);
    }
    test::WriteFile(dir.Path("huge.log"), large);
    RegularScriptFiles files;
    std::vector<char> buffer(RdsTextScript::kMaxFileBytes);
    EXPECT_EQ(files.read(dir.Path("huge.log"), buffer.data(), buffer.size()),
              static_cast<long>(RdsTextScript::kMaxFileBytes));
    // The content repeats every 26 letters, so index 27 holds 'a' + 27 % 26 = 'b'.
    EXPECT_EQ(buffer[27], 'b');
    test::WriteFile(dir.Path("short.txt"), {'h', 'i'});
    EXPECT_EQ(files.read(dir.Path("short.txt"), buffer.data(), buffer.size()), 2);
    EXPECT_EQ(files.read(dir.Path("missing.txt"), buffer.data(), buffer.size()), -1);
    EXPECT_EQ(files.read(dir.Path(""), buffer.data(), buffer.size()), -1); // a directory
    // This device never reaches an end, so without the refusal the read would fill the buffer and
    // report success.
    EXPECT_EQ(files.read("/dev/zero", buffer.data(), buffer.size()), -1);
}

// Runs in the child. A refused read must add nothing between the letters, so the frame's text is
// "AB".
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
    // No writer ever opens this FIFO, so an ordinary blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(FinishesWithin(std::chrono::seconds(10), ReadFifoThroughAScript, fifo));
}

} // namespace
} // namespace quorvane
