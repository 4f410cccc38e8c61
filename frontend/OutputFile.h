#pragma once

#include <string>

// The output file of a run. A regular file is written under a temporary name in the target's
// folder and renamed over the target only when the run has succeeded, so that an interrupted
// or failing run leaves the previous file as it was; other targets (devices, pipes) are
// written in place. Start-up and end-of-run code on the main thread.

namespace quorvane {

// Which of the standard streams were closed when the process started.
struct ClosedStandardStreams {
    bool input = false;
    bool output = false;
    bool error = false;
};

// Opens descriptors 0 to 2 on /dev/null where they are closed, so that a file opened later can
// never become the standard error stream and receive the console text. Tells which were
// closed: "-" must not read or write the null device in their place as if it were audio.
ClosedStandardStreams OpenClosedStandardStreams();

// Exit code of a run ended by the file-size limit (SIGXFSZ): an output that cannot be written.
inline constexpr int kExitFileSizeLimit = 2;

// Every signal that ends the process by default and can be caught (SIGHUP, SIGINT, SIGTERM,
// SIGALRM, SIGUSR1, the real-time signals, the faults, ...) removes the temporary output
// files, if any exist. The process then ends with the usual 128 + signal number, a fault as
// its default action ends it, and SIGXFSZ from elsewhere with kExitFileSizeLimit; the SIGXFSZ
// of the process's own write past the file-size limit only makes that write fail (EFBIG).
void InstallInterruptHandlers();

// The file that SIGINT or SIGTERM leave behind as they end the process: `head`, the exit
// status (128 + signal number: three digits), then `tail`, written to `aside` and renamed over
// `target`, so the file is whole at every moment. Any thread may arm it again with a newer
// text; a text too long for the handler's buffer keeps the one armed before. Disarming
// leaves the target to the caller.
void ArmInterruptFile(const std::string& target, const std::string& aside, const std::string& head,
                      const std::string& tail);
void DisarmInterruptFile();

// Why an output could not be opened, for its error line: the folder refuses a temporary file
// (noTemporary, an errno, not 0), or the system's reason (error).
std::string TemporaryFileProblem(int noTemporary, int error);

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { Discard(); }

    // Opens the output for target; returns the descriptor, or -1 with errno set. A target that
    // exists must be writable, as it would have to be for writing in place. A regular target
    // is written under a temporary name; when none can be created beside it, the target is
    // written in place with inPlaceAllowed, and refused without (NoTemporary tells).
    int Open(const std::string& target, bool inPlaceAllowed = false);

    // After a refused Open: the reason (an errno) why no temporary file could be created;
    // 0 when the refusal had another cause.
    int NoTemporary() const { return noTemporaryReason; }

    // Makes the written output the target (flushed to the disk first). False when that fails,
    // with errno set; the temporary file is then removed.
    bool Commit();

    // Closes the output; a temporary file is removed and the target stays as it was.
    void Discard();

    bool Temporary() const { return !temporaryPath.empty(); }

private:
    int fd = -1;
    std::string targetPath;    // the file that the temporary one replaces
    std::string temporaryPath; // empty when the target is written in place
    int interruptSlot = 0;     // the interrupt handler's record of the temporary file
    int noTemporaryReason = 0; // errno of the temporary file that could not be created
};

} // namespace quorvane
