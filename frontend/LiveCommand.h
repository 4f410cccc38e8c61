#pragma once

#include "frontend/ControlCommand.h"
#include "frontend/RunStatus.h"
#include "settings/IniFile.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Commands on their way from the control thread (the control channel, SIGHUP, the polled
// settings file) to the processing loop, which applies them between two batches of values.
//
// The control thread reads whatever a command needs from files before queueing it, so the
// processing thread never waits for a disk. The processing thread looks at the queue with
// one relaxed load per batch and takes the commands with a try-lock: when the control thread
// holds the lock it simply tries again a batch later, so no client can stall the audio.

namespace quorvane {

struct LiveCommand {
    ControlCommand command;
    std::optional<IniFile> settings; // Setting and Reload: the keys to load
    std::string source;              // Reload: the file they were read from

    // Written by the processing thread, then `done` is raised (release order)
    std::string reply;                 // "ok" or "error: ..."; Status: empty
    std::vector<std::string> warnings; // values of a reload held in their range, one per line
    RunStatus status;                  // Status: the figures at that moment
    bool pollEnabled = false;          // Setting and Reload: the poll settings now in force
    std::string pollFile;
    std::atomic<bool> done{false};
};

// The latest status snapshot, published by the processing loop every tenth of a second or
// so, read by whoever answers a status request: a request is answered even while the input
// stalls. The processing thread publishes with a try-lock (a reader holding the lock costs
// it one snapshot, never a wait).
class StatusBoard {
public:
    void Publish(const RunStatus& status) {
        std::unique_lock<std::mutex> hold(lock, std::try_to_lock);
        if (hold.owns_lock()) {
            latest = status;
            published = true;
        }
    }
    // Empty before the first snapshot.
    std::optional<RunStatus> Latest() {
        std::lock_guard<std::mutex> hold(lock);
        return published ? std::optional<RunStatus>(latest) : std::nullopt;
    }

private:
    std::mutex lock;
    RunStatus latest;
    bool published = false;
};

class LiveCommandQueue {
public:
    static constexpr std::size_t kCapacity = 256; // commands waiting at most

    LiveCommandQueue() { waitingCommands.reserve(kCapacity); }

    // Control thread. False when the queue is full (the processing is not keeping up, or
    // not running): the command is refused.
    bool Push(std::shared_ptr<LiveCommand> command) {
        std::lock_guard<std::mutex> hold(lock);
        if (waitingCommands.size() >= kCapacity) {
            return false;
        }
        waitingCommands.push_back(std::move(command));
        waiting.store(true, std::memory_order_release);
        return true;
    }

    // Processing thread: one relaxed load.
    bool Waiting() const { return waiting.load(std::memory_order_relaxed); }

    // Processing thread: swaps the waiting commands into `into` (which must be empty and hold
    // kCapacity), unless the control thread holds the lock right now.
    bool TryTake(std::vector<std::shared_ptr<LiveCommand>>& into) {
        std::unique_lock<std::mutex> hold(lock, std::try_to_lock);
        if (!hold.owns_lock()) {
            return false;
        }
        waitingCommands.swap(into);
        waiting.store(false, std::memory_order_relaxed);
        return true;
    }

    StatusBoard status; // the processing loop's figures

private:
    std::mutex lock;
    std::vector<std::shared_ptr<LiveCommand>> waitingCommands;
    std::atomic<bool> waiting{false};
};

} // namespace quorvane
