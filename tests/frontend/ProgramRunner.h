#pragma once

// Runs the built programs as a user would, with files and pipes made by the test.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::test {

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

class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string Path(const std::string& name) const { return root + "/" + name; }

private:
    std::string root;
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
// Interleaved stereo noise from a fixed seed, as 16-bit little-endian bytes.
std::vector<unsigned char> NoiseBytes(std::size_t values, std::uint32_t seed,
                                      int amplitude = 20000);

} // namespace quorvane::test
