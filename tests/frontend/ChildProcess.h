#pragma once

// Starting a program for a live test (the processor itself, or a server such as jackd) as a
// child the test stops by its process id.

#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace quorvane::test {

// Starts `arguments` (the program found on PATH when it names no folder) with one more
// environment variable when `variable` is not empty, its standard input from `inputFd` (-1:
// /dev/null) and its standard output and error into `consolePath`. Returns the child's id.
inline pid_t StartChild(const std::vector<std::string>& arguments, const std::string& consolePath,
                        int inputFd = -1, const std::string& variable = {},
                        const std::string& value = {}) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    if (!variable.empty()) {
        ::setenv(variable.c_str(), value.c_str(), 1);
    }
    const int in = inputFd >= 0 ? inputFd : ::open("/dev/null", O_RDONLY);
    const int err = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(err, 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 64; ++fd) {
        ::close(fd);
    }
    std::vector<char*> argv;
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

} // namespace quorvane::test
