#include "frontend/OutputFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

// The one process-wide record that a signal handler can reach: the temporary files to remove,
// one slot per output file of a run (the output and the multiplex). It is written only while
// the signals that end the process are blocked and read only by their handler, which does
// nothing but what is async-signal-safe (unlink, write, _exit, raise).
constexpr int kInterruptSlots = 2;
char interruptRemoves[kInterruptSlots][PATH_MAX];
volatile std::sig_atomic_t interruptArmed[kInterruptSlots] = {};

// The file left by a signal (the run report), in two copies: the arming thread fills the one
// the handler does not read and then makes it the one to read, so the handler never sees a
// copy being written. Versions follow one another seconds apart, far longer than a handler
// takes.
struct InterruptFile {
    char target[PATH_MAX];
    char aside[PATH_MAX];
    char text[32768];
    std::size_t headLength; // the exit status goes after these bytes
    std::size_t length;     // of the whole text, the status excluded
};
InterruptFile interruptFiles[2];
std::atomic<int> interruptFileRead{-1}; // the copy the handler writes; -1: none
static_assert(std::atomic<int>::is_always_lock_free);

void WriteAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count);
        if (put <= 0) {
            return;
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
}

// Async-signal-safe: open, write, close, rename.
void LeaveInterruptFile(int status) {
    const int copy = interruptFileRead.load();
    if (copy < 0) {
        return;
    }
    const InterruptFile& file = interruptFiles[copy];
    const int fd = ::open(file.aside, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    const char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                            static_cast<char>('0' + status / 10 % 10),
                            static_cast<char>('0' + status % 10)};
    WriteAll(fd, file.text, file.headLength);
    WriteAll(fd, digits, sizeof digits);
    WriteAll(fd, file.text + file.headLength, file.length - file.headLength);
    ::close(fd);
    ::rename(file.aside, file.target);
}

// Signals that end the process by default and can be caught; the faults among them end it as
// their default action would (a core dump where one is due), the others with 128 + signal,
// except a file-size limit, which is an output that cannot be written.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
    SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kFaultSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

void RemoveTemporaryFiles() {
    for (int slot = 0; slot < kInterruptSlots; ++slot) {
        if (interruptArmed[slot] != 0) {
            ::unlink(interruptRemoves[slot]);
        }
    }
}

extern "C" void OnInterrupt(int signalNumber) {
    RemoveTemporaryFiles();
    LeaveInterruptFile(128 + signalNumber);
    ::_exit(128 + signalNumber);
}

// The kernel sends SIGXFSZ to the writer itself when a write passes the file-size limit; the
// write then fails with EFBIG and the run ends through its own error path (the message with
// the file's name, the report, exit 2). Sent by anyone else, it ends the run here.
extern "C" void OnFileSizeLimit(int, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code == SI_USER && info->si_pid == ::getpid()) {
        return;
    }
    RemoveTemporaryFiles();
    static const char message[] = "Error: the file-size limit signal (SIGXFSZ) ended the run\n";
    [[maybe_unused]] const ssize_t said = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(kExitFileSizeLimit);
}

extern "C" void OnFault(int signalNumber) {
    RemoveTemporaryFiles();
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// The asynchronous ending signals and the real-time ones, which end the process too.
sigset_t EndingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : kEndingSignals) {
        sigaddset(&set, signalNumber);
    }
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

// Keeps the ending signals waiting while the temporary file and its record change together.
class InterruptsBlocked {
public:
    InterruptsBlocked() {
        const sigset_t set = EndingSignalSet();
        sigprocmask(SIG_BLOCK, &set, &previous);
    }
    ~InterruptsBlocked() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t previous;
};

// The temporary name beside the target: the target's name with a suffix, or a short name of
// its own where that would pass the folder's name limit.
std::string TemporaryPattern(const std::string& folder, const std::string& name) {
    constexpr const char* kSuffix = ".quorvane-XXXXXX";
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::size_t nameMax = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
    const std::size_t length = 1 + name.size() + std::strlen(kSuffix);
    return folder + (length <= nameMax ? "/." + name + kSuffix : std::string("/") + kSuffix);
}

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

std::string TemporaryFileProblem(int noTemporary, int error) {
    if (noTemporary != 0) {
        return std::string("no temporary file can be made beside it (--in-place writes it in "
                           "place): ") +
               std::strerror(noTemporary);
    }
    return std::strerror(error);
}

ClosedStandardStreams OpenClosedStandardStreams() {
    ClosedStandardStreams closed;
    bool* const flags[3] = {&closed.input, &closed.output, &closed.error};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        *flags[fd] = true;
        // The lowest free descriptor is this one, since those below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    return closed;
}

void ArmInterruptFile(const std::string& target, const std::string& aside, const std::string& head,
                      const std::string& tail) {
    const int read = interruptFileRead.load();
    InterruptFile& file = interruptFiles[read == 0 ? 1 : 0];
    if (target.size() >= sizeof file.target || aside.size() >= sizeof file.aside ||
        head.size() + tail.size() > sizeof file.text) {
        return;
    }
    std::memcpy(file.target, target.c_str(), target.size() + 1);
    std::memcpy(file.aside, aside.c_str(), aside.size() + 1);
    std::memcpy(file.text, head.data(), head.size());
    std::memcpy(file.text + head.size(), tail.data(), tail.size());
    file.headLength = head.size();
    file.length = head.size() + tail.size();
    interruptFileRead.store(read == 0 ? 1 : 0);
}

void DisarmInterruptFile() {
    interruptFileRead.store(-1);
}

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    action.sa_mask = EndingSignalSet();
    const sigset_t ending = EndingSignalSet();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (sigismember(&ending, signalNumber) == 1) {
            sigaction(signalNumber, &action, nullptr);
        }
    }
    struct sigaction limit {};
    limit.sa_sigaction = OnFileSizeLimit;
    limit.sa_flags = SA_SIGINFO;
    limit.sa_mask = EndingSignalSet();
    sigaction(SIGXFSZ, &limit, nullptr);
    struct sigaction fault {};
    fault.sa_handler = OnFault;
    sigemptyset(&fault.sa_mask);
    for (const int signalNumber : kFaultSignals) {
        sigaction(signalNumber, &fault, nullptr);
    }
}

int OutputFile::Open(const std::string& target, bool inPlaceAllowed) {
    Discard();
    targetPath = target;
    noTemporaryReason = 0;
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device or a pipe: nothing to replace, written in place.
        fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        return fd;
    }
    // A file the user may not write must not be replaced either.
    if (exists && ::access(target.c_str(), W_OK) != 0) {
        return -1;
    }
    // Through a symbolic link the file it names is replaced, and the link stays.
    struct stat link {};
    if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* resolved = ::realpath(target.c_str(), nullptr)) {
            targetPath = resolved;
            std::free(resolved);
        }
    }
    const std::size_t slash = targetPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : targetPath.substr(0, slash);
    const std::string name = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
    const std::string pattern = TemporaryPattern(folder, name);
    InterruptsBlocked blocked;
    errno = ENAMETOOLONG;
    int slot = 0;
    while (slot < kInterruptSlots && interruptArmed[slot] != 0) {
        ++slot;
    }
    if (slot < kInterruptSlots && pattern.size() < sizeof interruptRemoves[slot]) {
        char* path = interruptRemoves[slot];
        std::memcpy(path, pattern.c_str(), pattern.size() + 1);
        const int temporary = ::mkostemp(path, O_CLOEXEC);
        if (temporary >= 0) {
            fd = temporary;
            temporaryPath = path;
            interruptSlot = slot;
            interruptArmed[slot] = 1;
        }
    }
    if (fd < 0) {
        // No file can be created beside the target (a folder the user may only write files
        // in): written in place only when asked for, since a failing run then leaves a
        // partial file where the previous one was.
        // A folder that does not exist, or that takes no new file where the target does not
        // exist yet, would not take the target either: that is the reason, not the
        // temporary file.
        const int reason = errno;
        const bool folderRefusesAll =
            reason == ENOENT || reason == ENOTDIR || (!exists && reason != ENAMETOOLONG);
        noTemporaryReason = folderRefusesAll ? 0 : reason;
        targetPath = target;
        if (folderRefusesAll || !inPlaceAllowed) {
            errno = reason;
            return -1;
        }
        noTemporaryReason = 0;
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return fd;
    }
    // The replacement gets the permissions the target has, or a new file would get.
    ::fchmod(fd, exists ? (existing.st_mode & 07777) : (0666 & ~CurrentUmask()));
    return fd;
}

bool OutputFile::Commit() {
    if (fd < 0) {
        return true;
    }
    // A full disk or a failing device may show only when the data reach it.
    int reason = 0;
    bool written = !Temporary() || ::fsync(fd) == 0;
    if (!written) {
        reason = errno;
    }
    if (::close(fd) != 0 && written) {
        reason = errno;
        written = false;
    }
    fd = -1;
    if (!Temporary()) {
        errno = reason;
        return written;
    }
    InterruptsBlocked blocked;
    if (written && ::rename(temporaryPath.c_str(), targetPath.c_str()) != 0) {
        reason = errno;
        written = false;
    }
    if (!written) {
        ::unlink(temporaryPath.c_str());
    }
    interruptArmed[interruptSlot] = 0;
    temporaryPath.clear();
    errno = reason;
    return written;
}

void OutputFile::Discard() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (Temporary()) {
        InterruptsBlocked blocked;
        ::unlink(temporaryPath.c_str());
        interruptArmed[interruptSlot] = 0;
        temporaryPath.clear();
    }
}

} // namespace quorvane
