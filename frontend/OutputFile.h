#pragma once

#include <string>

// The output file of a run. A regular file is written under a temporary name in the target's
// folder and renamed over the target only when the run has succeeded, so that an interrupted
// or failing run leaves the previous file as it was; other targets (devices, pipes) are
// written in place. Start-up and end-of-run code on the main thread.

namespace quorvane {

// Opens descriptors 0 to 2 on /dev/null where they are closed, so that a file opened later can
// never become the standard error stream and receive the console text.
void OpenClosedStandardStreams();

// SIGINT and SIGTERM remove the temporary output file, if one exists, and end the process
// with the usual 128 + signal number.
void InstallInterruptHandlers();

// The file that SIGINT or SIGTERM leave behind as they end the process: `head`, the exit
// status (128 + signal number: three digits), then `tail`, written to `aside` and renamed over
// `target`, so the file is whole at every moment. Any thread may arm it again with a newer
// text; a text too long for the handler's buffer keeps the one armed before. Disarming
// leaves the target to the caller.
void ArmInterruptFile(const std::string& target, const std::string& aside, const std::string& head,
                      const std::string& tail);
void DisarmInterruptFile();

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { Discard(); }

    // Opens the output for target; returns the descriptor, or -1 with errno set. A target that
    // exists must be writable, as it would have to be for writing in place.
    int Open(const std::string& target);

    // Makes the written output the target (flushed to the disk first). False when that fails;
    // the temporary file is then removed.
    bool Commit();

    // Closes the output; a temporary file is removed and the target stays as it was.
    void Discard();

    bool Temporary() const { return !temporaryPath.empty(); }

private:
    int fd = -1;
    std::string targetPath;    // the file that the temporary one replaces
    std::string temporaryPath; // empty when the target is written in place
    int interruptSlot = 0;     // the interrupt handler's record of the temporary file
};

} // namespace quorvane
