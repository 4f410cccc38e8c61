/*
 * Runs a program as a child process with chosen standard streams, collects its exit code and what
 * it wrote, and builds and compares the wave data such runs work on. Both forms of RunProgram and
 * the RunningProgram class describe the streams in a ChildStreams, and Spawn turns that into
 * descriptors in the forked child. Output normally goes to files in a temporary directory, which
 * are read after the child has been waited for, while a thread feeds its standard input.
 * RunningProgram splits the same run into steps, so that a test can write, signal and look at the
 * console before Wait ends it. The Append functions write little-endian bytes, from which
 * FormatChunkData, AppendChunk and WaveFile put together whole files.
 */
#include "ProgramRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace quorvane::test {

TempDir::TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/quorvane-test-XXXXXX";
    if (!::mkdtemp(pattern)) {
        throw std::runtime_error("mkdtemp failed");
    }
    root = pattern;
}

TempDir::~TempDir() {
    // The error code overload reports a failed removal here instead of throwing, which in a
    // destructor would end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers that
// care must check for emptiness.
std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    // The stream is closed on return, so a program started afterwards finds the bytes in the file
    // and not in a buffer of this process.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

namespace {

// A descriptor of 0 or more in out or err wins over the path beside it. The paths are opened in
// the child, so the parent has nothing to close for them.
struct ChildStreams {
    int in = -1;         // becomes descriptor 0
    std::string outPath; // descriptor 1, truncated (or appended with appendOut)
    bool appendOut = false;
    int out = -1;        // descriptor 1 instead of outPath
    std::string errPath; // descriptor 2
    int err = -1;        // descriptor 2 instead of errPath
    // The close flags start the program with the descriptor missing altogether, which differs from
    // an empty or discarded stream.
    bool closeErr = false;
    bool closeIn = false;
    bool closeOut = false;
    // A negative number means no limit; 0 is a real limit that lets no byte into a file.
    long long fileSizeLimit = -1;
};

// Forks and execs arguments with the given streams; returns the child's pid.
pid_t Spawn(const std::vector<std::string>& arguments, const ChildStreams& streams) {
    const pid_t pid = ::fork();
    // The parent leaves here. Everything below runs in the child and never returns to the caller:
    // it ends in execv or in _exit.
    if (pid != 0) {
        return pid;
    }
    const int out =
        streams.out >= 0
            ? streams.out
            : ::open(streams.outPath.c_str(),
                     O_WRONLY | O_CREAT | (streams.appendOut ? O_APPEND : O_TRUNC), 0644);
    const int err = streams.err >= 0
                        ? streams.err
                        : ::open(streams.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(streams.in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The child inherits the parent's pipe ends. If it kept the write end of its own input pipe,
    // it would never see the end of its input. The loop starts at 3 to spare the streams just set
    // up.
    for (int fd = 3; fd < 64; ++fd) {
        ::close(fd);
    }
    // The streams are closed only after the files are open and duplicated; a number freed earlier
    // could be handed out again by open.
    if (streams.closeErr) {
        ::close(2);
    }
    if (streams.closeIn) {
        ::close(0);
    }
    if (streams.closeOut) {
        ::close(1);
    }
    // Soft and hard limit are set alike. The limit holds for any regular file the child writes,
    // the one behind its error stream included, but not for pipes.
    if (streams.fileSizeLimit >= 0) {
        const rlimit limit{static_cast<rlim_t>(streams.fileSizeLimit),
                           static_cast<rlim_t>(streams.fileSizeLimit)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    for (const std::string& arg : arguments) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    // execv needs the closing null pointer, and it takes the first argument as a path without
    // searching PATH. If it fails, _exit ends the child with 127 without running the exit handlers
    // or flushing the buffers copied from the test process.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// A death by signal is reported the way shells do, so SIGKILL (9) gives 137.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Feeds bytes into a pipe in small pieces, as a decoder upstream would.
void Feed(int fd, const std::vector<unsigned char>& bytes) {
    // Without this, writing to a program that has already exited would kill the test process; now
    // write fails and the loop ends. The setting holds for the whole process from then on.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The odd size splits 16-bit values between writes: 10000 bytes go out as 4093, 4093 and
        // 1814.
        const std::size_t piece = std::min<std::size_t>(4093, bytes.size() - done);
        const ssize_t put = ::write(fd, bytes.data() + done, piece);
        if (put <= 0) {
            break; // the program stopped reading
        }
        done += static_cast<std::size_t>(put);
    }
}

} // namespace

// Only the early-closed output is handled here; otherwise the call goes on to the form with
// options. The output of the result stays empty in this case, as nobody can read it.
ProgramResult RunProgram(const std::vector<std::string>& arguments,
                         const std::vector<unsigned char>& stdinBytes, bool closeStdoutEarly) {
    if (!closeStdoutEarly) {
        RunOptions options;
        options.stdinBytes = stdinBytes;
        return RunProgram(arguments, options);
    }
    TempDir scratch;
    int inputPipe[2];
    int brokenPipe[2];
    if (::pipe(inputPipe) != 0 || ::pipe(brokenPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    ChildStreams streams;
    streams.in = inputPipe[0];
    streams.out = brokenPipe[1];
    streams.errPath = scratch.Path("stderr");
    ::close(brokenPipe[0]); // a consumer that went away before the child started
    // The parent closes its copy of the input's read end after the fork, which leaves the child as
    // the sole reader. Once the child exits, a blocked feeding write fails instead of hanging the
    // join.
    const pid_t pid = Spawn(arguments, streams);
    ::close(brokenPipe[1]);
    ::close(inputPipe[0]);
    std::thread feeder([&] {
        Feed(inputPipe[1], stdinBytes);
        ::close(inputPipe[1]);
    });
    int status = 0;
    ::waitpid(pid, &status, 0);
    feeder.join();
    ProgramResult result;
    result.exitCode = ExitCode(status);
    const std::vector<unsigned char> console = ReadFile(streams.errPath);
    result.console.assign(console.begin(), console.end());
    return result;
}

// Output goes to a file rather than a pipe, so the child cannot block on it while the parent
// waits. A file named by the caller is appended to and left for the caller to read.
ProgramResult RunProgram(const std::vector<std::string>& arguments, const RunOptions& options) {
    TempDir scratch;
    ChildStreams streams;
    streams.outPath = options.stdoutFile.empty() ? scratch.Path("stdout") : options.stdoutFile;
    streams.appendOut = !options.stdoutFile.empty();
    streams.errPath = scratch.Path("stderr");
    streams.closeErr = options.closeStderr;
    streams.closeIn = options.closeStdin;
    streams.closeOut = options.closeStdout;
    streams.fileSizeLimit = options.fileSizeLimit;
    // The -1 tells the feeder below that input comes from a file and there is nothing to write or
    // close.
    int inputPipe[2] = {-1, -1};
    if (options.stdinFile.empty()) {
        // The standard input is a real pipe.
        if (::pipe(inputPipe) != 0) {
            throw std::runtime_error("pipe failed");
        }
        streams.in = inputPipe[0];
    } else {
        streams.in = ::open(options.stdinFile.c_str(), O_RDONLY);
    }
    int terminal = -1;
    if (options.stderrTerminal) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        streams.err = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
        // In its usual mode a terminal turns "\n" into "\r\n" on output, which would alter the
        // captured text.
        termios mode{};
        ::tcgetattr(streams.err, &mode);
        ::cfmakeraw(&mode); // bytes pass unchanged
        ::tcsetattr(streams.err, TCSANOW, &mode);
    }
    const pid_t pid = Spawn(arguments, streams);
    ::close(streams.in);
    std::string terminalText;
    std::thread terminalReader;
    // The parent's copy of the terminal has to be closed first, or the reader would never see the
    // last writer go.
    if (terminal >= 0) {
        ::close(streams.err);
        // Read until the last writer has gone (EIO), so the terminal never fills up.
        terminalReader = std::thread([&] {
            char buffer[4096];
            for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) {
                terminalText.append(buffer, static_cast<std::size_t>(got));
            }
        });
    }
    std::thread feeder([&] {
        if (inputPipe[1] >= 0) {
            Feed(inputPipe[1], options.stdinBytes);
            ::close(inputPipe[1]);
        }
    });
    int status = 0;
    ::waitpid(pid, &status, 0);
    feeder.join();
    ProgramResult result;
    result.exitCode = ExitCode(status);
    if (options.stdoutFile.empty()) {
        result.output = ReadFile(streams.outPath);
    }
    // The text is complete only once the reader has been joined, and the join also makes it safe
    // to use here without a lock.
    if (terminal >= 0) {
        terminalReader.join();
        ::close(terminal);
        result.console = terminalText;
        return result;
    }
    const std::vector<unsigned char> console = ReadFile(streams.errPath);
    result.console.assign(console.begin(), console.end());
    return result;
}

// The constructor returns while the program is running. The write end of its input stays open
// until Wait, so the program sees no end of input before that.
RunningProgram::RunningProgram(const std::vector<std::string>& arguments) {
    int inputPipe[2];
    if (::pipe(inputPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    ChildStreams streams;
    streams.in = inputPipe[0];
    streams.outPath = scratch.Path("stdout");
    streams.errPath = scratch.Path("stderr");
    pid = Spawn(arguments, streams);
    ::close(inputPipe[0]);
    stdinFd = inputPipe[1];
    std::signal(SIGPIPE, SIG_IGN);
}

// A test that stops early leaves no process behind: the program is killed, and Wait then collects
// it. The scratch directory, a member, outlives this body, so Wait can still read from it.
RunningProgram::~RunningProgram() {
    if (!waited) {
        ::kill(pid, SIGKILL);
        Wait();
    }
}

// Blocks while the pipe is full and the program does not read. False means that writing failed,
// for example because the program has gone; part of the bytes may have been taken by then.
bool RunningProgram::Write(const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(stdinFd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// To be called before Wait, after which the pid no longer belongs to this program.
void RunningProgram::Signal(int signalNumber) {
    ::kill(pid, signalNumber);
}

// Gives what the program has written so far, so a test can poll it during the run.
std::string RunningProgram::Console() const {
    const std::vector<unsigned char> console = ReadFile(scratch.Path("stderr"));
    return {console.begin(), console.end()};
}

// The input is closed before waiting, because a program that reads to the end of its input would
// otherwise never finish. To be called once.
ProgramResult RunningProgram::Wait() {
    if (stdinFd >= 0) {
        ::close(stdinFd);
        stdinFd = -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Keeps the destructor from signalling a pid that has already been collected.
    waited = true;
    ProgramResult result;
    result.exitCode = ExitCode(status);
    result.output = ReadFile(scratch.Path("stdout"));
    const std::vector<unsigned char> console = ReadFile(scratch.Path("stderr"));
    result.console.assign(console.begin(), console.end());
    return result;
}

// Low byte first, in two's complement: -2 becomes FE FF.
void Append16(std::vector<unsigned char>& out, std::int16_t value) {
    const auto bits = static_cast<std::uint16_t>(value);
    out.push_back(static_cast<unsigned char>(bits & 0xFF));
    out.push_back(static_cast<unsigned char>(bits >> 8));
}

void Append32(std::vector<unsigned char>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
    }
}

void AppendText(std::vector<unsigned char>& out, const char* text) {
    for (; *text; ++text) {
        out.push_back(static_cast<unsigned char>(*text));
    }
}

void AppendChunk(std::vector<unsigned char>& out, const char* id,
                 const std::vector<unsigned char>& data) {
    AppendText(out, id);
    Append32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // Chunks start at even positions. The padding byte is not counted in the size: 3 bytes of data
    // are stated as 3 but take up 4.
    if (data.size() % 2 != 0) {
        out.push_back(0);
    }
}

std::vector<unsigned char> FormatChunkData(std::uint16_t tag, std::uint16_t channels,
                                           std::uint32_t rate, std::uint16_t bits) {
    std::vector<unsigned char> data;
    Append16(data, static_cast<std::int16_t>(tag));
    Append16(data, static_cast<std::int16_t>(channels));
    Append32(data, rate);
    // Bytes per second, then bytes per frame: 44100 Hz stereo at 16 bits gives 176400 and 4.
    Append32(data, rate * channels * bits / 8);
    Append16(data, static_cast<std::int16_t>(channels * bits / 8));
    Append16(data, static_cast<std::int16_t>(bits));
    return data;
}

// The 16 basic bytes, the 2 of the extension size and the 22 of the extension make 40. The
// sub-format tag forms the first two bytes of a GUID whose other 14 are fixed.
std::vector<unsigned char> ExtensibleFormat(std::uint16_t channels, std::uint16_t bits,
                                            std::uint16_t subFormat) {
    std::vector<unsigned char> data = FormatChunkData(0xFFFE, channels, 44100, bits);
    Append16(data, 22);                              // extension size
    Append16(data, static_cast<std::int16_t>(bits)); // valid bits
    Append32(data, 3);                               // front left, front right
    const unsigned char guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    Append16(data, static_cast<std::int16_t>(subFormat));
    data.insert(data.end(), guidTail, guidTail + 14);
    return data;
}

std::vector<unsigned char> WaveFile(const std::vector<unsigned char>& format,
                                    const std::vector<unsigned char>& audio,
                                    std::uint32_t statedDataSize,
                                    const std::vector<unsigned char>& beforeData,
                                    const std::vector<unsigned char>& afterData) {
    std::vector<unsigned char> file;
    AppendText(file, "RIFF");
    Append32(file, 0); // never examined
    AppendText(file, "WAVE");
    AppendChunk(file, "fmt ", format);
    file.insert(file.end(), beforeData.begin(), beforeData.end());
    AppendText(file, "data");
    // The size is written as the caller states it and not taken from the audio, so a test can make
    // the header disagree with what follows.
    Append32(file, statedDataSize);
    file.insert(file.end(), audio.begin(), audio.end());
    file.insert(file.end(), afterData.begin(), afterData.end());
    return file;
}

std::vector<std::int16_t> Values(const std::vector<unsigned char>& bytes, std::size_t offset) {
    std::vector<std::int16_t> values;
    // A single byte left at the end is dropped, and an offset past the end gives no values.
    for (std::size_t i = offset; i + 1 < bytes.size(); i += 2) {
        values.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return values;
}

std::string TransparentSettings(const TempDir& dir, const char* postAmplifier) {
    // The amplifier is part of the name, so files for different gains can stand side by side in
    // one directory.
    const std::string path = dir.Path(std::string("transparent-") + postAmplifier + ".qvp");
    std::vector<unsigned char> text;
    AppendText(text, "[Common]\nPre amplifier=1\nPost amplifier=");
    AppendText(text, postAmplifier);
    AppendText(text,
               "\n[Pre Compressor]\nEnabled=0\n[Multiband Compressor]\nEnabled=0\n"
               "[Final Limiter]\nEnabled=0\n[Output Filter]\nEnabled=0\n[Stereo]\nEnabled=0\n");
    WriteFile(path, text);
    return path;
}

void ExpectSameAudio(const std::vector<unsigned char>& expected,
                     const std::vector<unsigned char>& actual, std::size_t offset, double gain) {
    const auto want = Values(expected, offset);
    const auto got = Values(actual, offset);
    // The sizes must match before the loop indexes both lists. A failing ASSERT leaves this
    // function but not the test that called it.
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // One step of tolerance leaves room for rounding: 1001 at gain 0.5 is 500.5, so 500 and
        // 501 pass and 502 fails.
        ASSERT_LE(std::fabs(want[i] * gain - got[i]), 1.0) << "value " << i;
    }
}

std::vector<unsigned char> NoiseBytes(std::size_t values, std::uint32_t seed, int amplitude) {
    std::vector<unsigned char> bytes;
    bytes.reserve(values * 2);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < values; ++i) {
        // The arithmetic wraps at 32 bits, so a seed gives the same noise on each run. The low 8
        // bits of such a generator repeat quickly and are shifted out. Amplitude 100 takes the
        // remainder by 201, 0 to 200, and moves it to -100 to 100.
        state = state * 1664525u + 1013904223u;
        const int v =
            static_cast<int>((state >> 8) % static_cast<std::uint32_t>(2 * amplitude + 1)) -
            amplitude;
        Append16(bytes, static_cast<std::int16_t>(v));
    }
    return bytes;
}

} // namespace quorvane::test
