#pragma once

// Runs the built programs as a user would, with files and pipes made by the test.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string Path(const std::string& name) const { return root + "/" + name; }

private:
    std::string root;
};

struct ProgramResult {
    int exitCode = -1;
    std::vector<unsigned char> output; // what the program wrote to its standard output
    std::string console;               // what it wrote to its standard error
};

// stdinBytes is fed to the standard input; with closeStdoutEarly the standard output is a
// pipe whose reading end is already closed (a consumer that went away).
ProgramResult RunProgram(const std::vector<std::string>& arguments,
                         const std::vector<unsigned char>& stdinBytes = {},
                         bool closeStdoutEarly = false);

struct RunOptions {
    std::vector<unsigned char> stdinBytes; // fed through a pipe, unless stdinFile is set
    std::string stdinFile;                 // the standard input is this file
    std::string stdoutFile;                // the standard output appends to this file
    bool closeStderr = false;              // started with the standard error stream closed
    bool closeStdin = false;               // started with the standard input closed
    bool closeStdout = false;              // started with the standard output closed
    long long fileSizeLimit = -1;          // bytes a file may grow to (ulimit -f); -1: none
    bool stderrTerminal = false;           // the standard error is a terminal (a pseudo-terminal)
};
ProgramResult RunProgram(const std::vector<std::string>& arguments, const RunOptions& options);

// A program running with its standard input a pipe the test writes into, its standard output
// and error going to files; for tests that interrupt it.
class RunningProgram {
public:
    explicit RunningProgram(const std::vector<std::string>& arguments);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // False once the program stopped reading.
    bool Write(const std::vector<unsigned char>& bytes);
    void Signal(int signalNumber);
    // What it has written to its standard error so far.
    std::string Console() const;
    // Closes the standard input and waits for the exit.
    ProgramResult Wait();

private:
    TempDir scratch;
    int pid = -1;
    int stdinFd = -1;
    bool waited = false;
};

std::vector<unsigned char> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);
bool FileExists(const std::string& path);

// Little-endian builders for test streams.
void Append16(std::vector<unsigned char>& out, std::int16_t value);
void Append32(std::vector<unsigned char>& out, std::uint32_t value);
void AppendText(std::vector<unsigned char>& out, const char* text);
// A chunk: identifier, size, data, and the pad byte after odd-sized data.
void AppendChunk(std::vector<unsigned char>& out, const char* id,
                 const std::vector<unsigned char>& data);
std::vector<unsigned char> FormatChunkData(std::uint16_t tag, std::uint16_t channels,
                                           std::uint32_t rate, std::uint16_t bits);
// An extensible "fmt " chunk at 44.1 kHz; subFormat 1 is integer PCM, 3 IEEE float.
std::vector<unsigned char> ExtensibleFormat(std::uint16_t channels, std::uint16_t bits,
                                            std::uint16_t subFormat);
// A RIFF/WAVE stream: header, "fmt " chunk, the chunks before "data", the "data" chunk header
// with the stated size, the audio and whatever follows it.
std::vector<unsigned char> WaveFile(const std::vector<unsigned char>& format,
                                    const std::vector<unsigned char>& audio,
                                    std::uint32_t statedDataSize,
                                    const std::vector<unsigned char>& beforeData = {},
                                    const std::vector<unsigned char>& afterData = {});
// 16-bit little-endian values from offset on.
std::vector<std::int16_t> Values(const std::vector<unsigned char>& bytes, std::size_t offset = 0);
// Every stage off and both amplifiers at unity (post amplifier `postAmplifier`): the chain
// only delays, by its 64-value block stage, so the output matches the input (times the post
// amplifier) once the run loop has compensated. Written to dir and its path returned.
std::string TransparentSettings(const TempDir& dir, const char* postAmplifier = "1");
// With the chain passing values through, the only change is the one-LSB dither, which can
// move a value by one step at a rounding tie; `gain` is the post amplifier.
void ExpectSameAudio(const std::vector<unsigned char>& expected,
                     const std::vector<unsigned char>& actual, std::size_t offset = 0,
                     double gain = 1.0);

// Interleaved stereo noise from a fixed seed, as 16-bit little-endian bytes.
std::vector<unsigned char> NoiseBytes(std::size_t values, std::uint32_t seed,
                                      int amplitude = 20000);

} // namespace quorvane::test
