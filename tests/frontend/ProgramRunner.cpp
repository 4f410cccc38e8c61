#include "ProgramRunner.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvane::test {

TempDir::TempDir() {
    char pattern[] = "/tmp/quorvane-test-XXXXXX";
    if (!::mkdtemp(pattern)) {
        throw std::runtime_error("mkdtemp failed");
    }
    root = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

ProgramResult RunProgram(const std::vector<std::string>& arguments,
                         const std::vector<unsigned char>& stdinBytes, bool closeStdoutEarly) {
    TempDir scratch;
    const std::string outPath = scratch.Path("stdout");
    const std::string errPath = scratch.Path("stderr");
    // The standard input is a real pipe, fed in small pieces, as a decoder upstream would.
    int inputPipe[2];
    if (::pipe(inputPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int brokenPipe[2] = {-1, -1};
    if (closeStdoutEarly && ::pipe(brokenPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = inputPipe[0];
        ::close(inputPipe[1]);
        const int out = closeStdoutEarly
                            ? brokenPipe[1]
                            : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (closeStdoutEarly) {
            ::close(brokenPipe[0]);
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        for (const std::string& arg : arguments) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (closeStdoutEarly) {
        ::close(brokenPipe[0]);
        ::close(brokenPipe[1]);
    }
    ::close(inputPipe[0]);
    std::thread feeder([&] {
        std::signal(SIGPIPE, SIG_IGN);
        std::size_t done = 0;
        while (done < stdinBytes.size()) {
            const std::size_t piece = std::min<std::size_t>(4093, stdinBytes.size() - done);
            const ssize_t put = ::write(inputPipe[1], stdinBytes.data() + done, piece);
            if (put <= 0) {
                break; // the program stopped reading
            }
            done += static_cast<std::size_t>(put);
        }
        ::close(inputPipe[1]);
    });
    int status = 0;
    ::waitpid(pid, &status, 0);
    feeder.join();
    ProgramResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = ReadFile(outPath);
    const std::vector<unsigned char> console = ReadFile(errPath);
    result.console.assign(console.begin(), console.end());
    return result;
}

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
    Append32(data, rate * channels * bits / 8);
    Append16(data, static_cast<std::int16_t>(channels * bits / 8));
    Append16(data, static_cast<std::int16_t>(bits));
    return data;
}

std::vector<unsigned char> NoiseBytes(std::size_t values, std::uint32_t seed, int amplitude) {
    std::vector<unsigned char> bytes;
    bytes.reserve(values * 2);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < values; ++i) {
        state = state * 1664525u + 1013904223u;
        const int v =
            static_cast<int>((state >> 8) % static_cast<std::uint32_t>(2 * amplitude + 1)) -
            amplitude;
        Append16(bytes, static_cast<std::int16_t>(v));
    }
    return bytes;
}

} // namespace quorvane::test
