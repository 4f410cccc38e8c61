/*
 * Supplies the start of a named text file to the RDS scripts. read turns the name into a path,
 * open decides whether that path may be used and returns a descriptor, and note keeps the list of
 * failing paths that limits the warnings to changes. ResolveScriptDirectory prepares the directory
 * in the form that open compares against, so allowedDirectory should hold its result.
 */
#include "frontend/ScriptFiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

namespace quorvane {
namespace {

// File systems of the kernel's own state (statfs magic numbers, linux/magic.h): their files
// are views of processes, devices and the kernel, never programme text.
struct PseudoFileSystem {
    unsigned long magic;
    const char* name;
};
constexpr PseudoFileSystem kPseudoFileSystems[] = {
    {0x9FA0, "procfs"},        {0x62656572, "sysfs"},      {0x64626720, "debugfs"},
    {0x74726163, "tracefs"},   {0x73636673, "securityfs"}, {0x27E0EB, "cgroupfs"},
    {0x63677270, "cgroup2fs"}, {0x62656570, "configfs"},   {0xDE5E81E4, "efivarfs"},
    {0xCAFE4A11, "bpffs"},     {0x6165676C, "pstorefs"},   {0x42494E4D, "binfmt_misc"},
    {0x1CD1, "devpts"},        {0x19800202, "mqueue"},     {0x65735543, "fusectl"},
};

// devtmpfs reports the magic number of tmpfs (or ramfs), as /tmp does; it is told apart as the
// file system that holds /dev.
bool OnDeviceFileSystem(const struct stat& file) {
    constexpr unsigned long kTmpfsMagic = 0x01021994;
    constexpr unsigned long kRamfsMagic = 0x858458F6;
    struct statfs devices {};
    struct stat devicesDirectory {};
    // Separate tmpfs mounts share a magic number but not a device number, so st_dev tells /dev
    // from /tmp. The magic test on /dev itself matters where /dev is a plain directory on the
    // disk: every file of that disk would otherwise match.
    return ::statfs("/dev", &devices) == 0 && ::stat("/dev", &devicesDirectory) == 0 &&
           (static_cast<unsigned long>(devices.f_type) == kTmpfsMagic ||
            static_cast<unsigned long>(devices.f_type) == kRamfsMagic) &&
           devicesDirectory.st_dev == file.st_dev;
}

const char* PseudoFileSystemOf(int fd, const struct stat& status) {
    struct statfs system {};
    if (::fstatfs(fd, &system) != 0) {
        return nullptr;
    }
    // The type of f_type varies between platforms; the cast brings it to the type of the table.
    const auto magic = static_cast<unsigned long>(system.f_type);
    for (const PseudoFileSystem& pseudo : kPseudoFileSystems) {
        if (pseudo.magic == magic) {
            return pseudo.name;
        }
    }
    return OnDeviceFileSystem(status) ? "devtmpfs" : nullptr;
}

} // namespace

std::string ResolveScriptDirectory(const std::string& directory, std::string& reason) {
    char resolved[PATH_MAX];
    if (::realpath(directory.c_str(), resolved) == nullptr) {
        reason = std::strerror(errno);
        return {};
    }
    struct stat status {};
    if (::stat(resolved, &status) != 0 || !S_ISDIR(status.st_mode)) {
        reason = "not a directory";
        return {};
    }
    std::string path = resolved;
    // The root directory keeps its only slash, and open treats it as a case of its own.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

int RegularScriptFiles::open(const std::string& path, std::string& reason) const {
    std::string opened = path;
    if (!allowedDirectory.empty()) {
        // Inside the directory after every symbolic link is resolved, so that neither "../"
        // nor a link leads out of it.
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) {
            reason = std::strerror(errno);
            return -1;
        }
        // From here on the resolved path is used, so the path that was checked is the one opened.
        opened = resolved;
        const bool inside = allowedDirectory == "/" || (opened.size() > allowedDirectory.size() &&
                                                        opened.starts_with(allowedDirectory) &&
                                                        opened[allowedDirectory.size()] == '/');
        if (!inside) {
            reason = "it is not inside the --rds-files directory " + allowedDirectory;
            return -1;
        }
    }
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int flags =
        O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (allowedDirectory.empty() ? 0 : O_NOFOLLOW);
    // A resolved path does not end in a link, so O_NOFOLLOW makes the open fail if its last part
    // has become one since. O_NOCTTY keeps a terminal from becoming the process's controlling
    // terminal.
    const int fd = ::open(opened.c_str(), flags);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    struct stat status {};
    // Asks the descriptor rather than the path, so the answer concerns the very file that was
    // opened.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = "not a regular file";
        ::close(fd);
        return -1;
    }
    if (const char* pseudo = PseudoFileSystemOf(fd, status)) {
        reason = std::string("it is on the kernel's ") + pseudo + ", not a text file";
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

void RegularScriptFiles::note(const std::string& path, bool readable, const std::string& reason) {
    const auto known = std::find(failing.begin(), failing.end(), path);
    if (readable) {
        if (known != failing.end()) {
            // Forgetting the path is what lets its next failure be warned about again. The list is
            // kept up even without a console.
            failing.erase(known);
            if (console != nullptr) {
                std::fprintf(console, "RDS text file %s can be read again\n", path.c_str());
            }
        }
        return;
    }
    if (known == failing.end()) {
        failing.push_back(path);
        if (console != nullptr) {
            std::fprintf(console, "Warning: cannot read RDS text file %s: %s\n", path.c_str(),
                         reason.c_str());
        }
    }
}

long RegularScriptFiles::read(const std::string& name, char* buffer, std::size_t capacity) {
    // With the base /etc/show, now.txt becomes /etc/show/now.txt. An empty name is left empty, so
    // it fails to open instead of naming the base directory.
    const std::string path = name.empty() || name.front() == '/' || baseDirectory.empty()
                                 ? name
                                 : baseDirectory + "/" + name;
    std::string reason;
    const int fd = open(path, reason);
    if (fd < 0) {
        note(path, false, reason);
        return -1;
    }
    std::size_t total = 0;
    bool failed = false;
    // A single read may deliver less than asked for, so it is repeated until the buffer is full or
    // the file ends. No terminating null is added; the returned count is the only mark of the end.
    while (total < capacity) {
        const ssize_t count = ::read(fd, buffer + total, capacity - total);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            reason = std::strerror(errno);
            // An error after some bytes have arrived keeps them: after 100 bytes the result is 100
            // and the path counts as readable. Only an error before the first byte gives -1, while
            // an empty file gives 0.
            failed = total == 0;
            break;
        }
        if (count == 0) {
            break; // the end of the file
        }
        total += static_cast<std::size_t>(count);
    }
    ::close(fd);
    note(path, !failed, reason);
    return failed ? -1 : static_cast<long>(total);
}

} // namespace quorvane
