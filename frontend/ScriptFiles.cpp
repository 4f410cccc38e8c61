#include "frontend/ScriptFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {

long RegularScriptFiles::read(const std::string& name, char* buffer, std::size_t capacity) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    std::size_t total = 0;
    while (total < capacity) {
        const ssize_t count = ::read(fd, buffer + total, capacity - total);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break; // the end of the file, or a read error: keep what was read
        }
        total += static_cast<std::size_t>(count);
    }
    ::close(fd);
    return static_cast<long>(total);
}

} // namespace quorvane
