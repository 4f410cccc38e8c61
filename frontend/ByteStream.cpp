/*
 * Moves whole buffers through POSIX descriptors by repeating read or write from the point already
 * reached, because either call may move fewer bytes than asked.
 */
#include "frontend/ByteStream.h"

#include <cerrno>
#include <unistd.h>

namespace quorvane {

ReadResult ReadFully(int fd, void* buffer, std::size_t size) {
    ReadResult result;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (result.bytes < size) {
        const ssize_t got = ::read(fd, bytes + result.bytes, size - result.bytes);
        if (got > 0) {
            result.bytes += static_cast<std::size_t>(got);
        } else if (got == 0) {
            // Zero from read is the end of the input: failed stays false, and the caller sees it
            // as bytes below size.
            break;
        } else if (errno != EINTR) {
            result.failed = true;
            result.error = errno;
            break;
        }
    }
    return result;
}

bool WriteFully(int fd, const void* buffer, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, bytes + done, size - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put < 0 && errno == EINTR) {
            // A signal that interrupts write before a byte went out is no error, so the same
            // remainder is tried again.
            continue;
        } else {
            if (put == 0) {
                errno = EIO; // a device that takes nothing and says nothing
            }
            return false;
        }
    }
    return true;
}

} // namespace quorvane
