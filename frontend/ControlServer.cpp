/*
 * Runs one thread around a poll loop that takes command lines from Unix socket clients, hangup
 * signals from a pipe and a once-a-second look at a settings file. Each of them ends in
 * LiveCommand objects, which are either answered on the spot or pushed to the queue. The loop then
 * watches the done flag of each object and turns finished ones into reply lines in the order the
 * client sent them. Listen comes before Start, since the thread reads listenFd without a lock, and
 * Stop joins the thread before it touches the clients or the pipes.
 */
#include "frontend/ControlServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorvane {
namespace {

constexpr std::size_t kInFlightPerClient = 32;     // commands a client may have unanswered
constexpr std::size_t kUnreadReplyLimit = 1 << 16; // bytes of replies a client leaves unread
// A finished command only sets its done flag, which does not wake poll, so the loop has to come
// round by itself to notice it.
constexpr int kAnswerPollMs = 5;                   // while commands are in flight

// The write end of the control thread's hangup pipe, for the signal handler.
std::atomic<int> hangupWriteFd{-1};

// Runs in signal context, so it does no more than an atomic load and a write. errno is put back
// because the signal may land between a failed call and the code that reads its errno.
void OnHangup(int) {
    const int fd = hangupWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const int saved = errno;
        // If the pipe is full the write fails without harm: the bytes already in it will wake the
        // thread, and several hangups may end in a single reload.
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
        errno = saved;
    }
}

// Non-blocking at both ends: the signal handler must not hang on a full pipe, and DrainPipe relies
// on read failing once the pipe is empty.
bool MakePipe(int (&fds)[2]) {
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

// Takes descriptors of -1 and sets closed ones to -1, so it can be called on a pipe that was not
// made or is already closed.
void ClosePipe(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void DrainPipe(int fd) {
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

} // namespace

// Owns its descriptor without a destructor to close it: whoever takes a client out of the list,
// Run or Stop, closes fd first.
struct ControlServer::Client {
    int fd = -1;
    std::string input;        // bytes of a line not yet ended
    bool discarding = false;  // inside a line over the limit: dropped up to its end
    bool closing = false;     // the client has gone; its replies are not needed
    bool doneSending = false; // the client shut its side: its replies still go out
    std::deque<std::shared_ptr<LiveCommand>> inFlight; // in the order of the lines
    std::string output;                                // replies not yet sent
};

ControlServer::ControlServer(LiveCommandQueue& commands, std::FILE* out)
    : queue(commands), console(out) {}

// Stop comes first, because the thread polls listenFd until it is joined. The socket file is
// removed only if Listen succeeded, so a path that belongs to another program stays.
ControlServer::~ControlServer() {
    Stop();
    if (listenFd >= 0) {
        ::close(listenFd);
        ::unlink(socketPath.c_str());
    }
}

bool ControlServer::Listen(const std::string& path, std::string& error) {
    sockaddr_un address{};
    // The name and its terminating zero must both fit in sun_path. With the 108 bytes Linux gives
    // it, 107 characters pass and 108 are refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the socket name must have 1 to " + std::to_string(sizeof address.sun_path - 1) +
                " characters";
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat existing {};
    // lstat judges the name itself, so a symbolic link is refused even when it points to a socket.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = "it exists and is not a socket";
            return false;
        }
        // A socket that still answers belongs to a running processor.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address),
                                                  sizeof address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (live) {
            error = "another program is listening on it";
            return false;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Created owner-only from the start: no moment in which others could connect.
    const mode_t previous = ::umask(0177);
    // The socket file gets mode 0777 & ~0177 = 0600. The mask belongs to the whole process, so it
    // is restored right after, with errno saved before that.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int bindError = errno;
    ::umask(previous);
    // The calls run left to right and stop at the first failure, so once bound, errno is that of
    // chmod or listen. The message is built before close can change errno, and the name is removed
    // only if this bind created it.
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        error = std::strerror(bound ? errno : bindError);
        ::close(fd);
        if (bound) {
            ::unlink(path.c_str());
        }
        return false;
    }
    listenFd = fd;
    socketPath = path;
    return true;
}

void ControlServer::Start(std::string file, bool poll, std::string polled) {
    settingsFile = std::move(file);
    pollEnabled = poll;
    pollFile = std::move(polled);
    // The file as it stands now is the baseline, so the first check reloads only if it changed
    // after this point.
    pollSeen = Look(pollFile);
    if (!MakePipe(stopPipe) || !MakePipe(hangupPipe)) {
        ClosePipe(stopPipe);
        ClosePipe(hangupPipe);
        return;
    }
    // The descriptor is published before the handler is installed and the thread starts. A hangup
    // in between leaves its byte in the pipe, and the first poll finds it.
    hangupWriteFd.store(hangupPipe[1]);
    CatchHangups();
    thread = std::thread([this] { Run(); });
}

void ControlServer::CatchHangups() {
    struct sigaction action {};
    action.sa_handler = OnHangup;
    sigemptyset(&action.sa_mask);
    // Calls that a hangup interrupts in other threads are restarted where the system allows it.
    // poll is not among them and returns EINTR, which Run accepts.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &action, nullptr);
}

// A second call, or one without a running thread, returns at once. Both pipes stay open until the
// join because the thread polls them, and hangupWriteFd is cleared before the close so that a
// later signal does not write to a number that may have been reused.
void ControlServer::Stop() {
    if (!thread.joinable()) {
        return;
    }
    const char byte = 1;
    (void)!::write(stopPipe[1], &byte, 1);
    thread.join();
    // A hangup from now on finds no thread to reload: it is ignored rather than fatal.
    hangupWriteFd.store(-1);
    ClosePipe(stopPipe);
    ClosePipe(hangupPipe);
    for (const std::unique_ptr<Client>& client : clients) {
        ::close(client->fd);
    }
    clients.clear();
}

// Device and inode reveal a file replaced by renaming another over it, size and time one edited in
// place. An empty path or a failed stat gives the default value, so a file that stays absent
// compares equal.
ControlServer::Watched ControlServer::Look(const std::string& path) {
    Watched seen;
    struct stat now {};
    if (!path.empty() && ::stat(path.c_str(), &now) == 0) {
        seen.present = true;
        seen.device = now.st_dev;
        seen.inode = now.st_ino;
        seen.size = now.st_size;
        seen.modifiedSeconds = now.st_mtim.tv_sec;
        seen.modifiedNanoseconds = now.st_mtim.tv_nsec;
    }
    return seen;
}

void ControlServer::Run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextPoll = Clock::now() + std::chrono::seconds(1);
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({stopPipe[0], POLLIN, 0});
        fds.push_back({hangupPipe[0], POLLIN, 0});
        if (listenFd >= 0) {
            fds.push_back({listenFd, POLLIN, 0});
        }
        // Client i has its entry at firstClient + i. Accept, called further down, only appends to
        // clients, so the entries built here still match during this pass.
        const std::size_t firstClient = fds.size();
        bool waiting = !ownCommands.empty();
        for (const std::unique_ptr<Client>& client : clients) {
            short events = 0;
            // The count is checked before a read, not per line: with 31 unanswered the client is
            // read once more, and the lines of that read may take it past 32.
            if (!client->closing && !client->doneSending &&
                client->inFlight.size() < kInFlightPerClient) {
                events |= POLLIN;
            }
            if (!client->output.empty()) {
                events |= POLLOUT;
            }
            fds.push_back({client->fd, events, 0});
            waiting = waiting || !client->inFlight.empty();
        }
        const auto untilPoll =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - Clock::now()).count();
        // With 250 ms left until the file check poll sleeps 250 ms, or 5 ms if a command is
        // unanswered. An overdue check gives a negative number, which becomes 0; poll would take a
        // negative timeout as endless.
        const int timeout =
            waiting ? kAnswerPollMs : static_cast<int>(std::clamp<long long>(untilPoll, 0, 1000));
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        // After EINTR the revents fields are still the zeros set above, so the pass goes on as if
        // nothing had arrived.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents != 0) {
            DrainPipe(hangupPipe[0]);
            Reload(nullptr, settingsFile, "SIGHUP");
        }
        if (listenFd >= 0 && fds[2].revents != 0) {
            Accept();
        }
        for (std::size_t i = firstClient; i < fds.size(); ++i) {
            Client& client = *clients[i - firstClient];
            // poll reports POLLHUP and POLLERR even when they were not asked for, so clients
            // already marked as finished must be skipped here.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !client.closing &&
                !client.doneSending) {
                ReadFrom(client);
            }
            if ((fds[i].revents & POLLOUT) != 0 && !client.output.empty()) {
                const ssize_t sent = ::send(client.fd, client.output.data(), client.output.size(),
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                // send may take only part of the bytes; the rest stays at the front of output for
                // the next POLLOUT.
                if (sent > 0) {
                    client.output.erase(0, static_cast<std::size_t>(sent));
                } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    client.closing = true;
                    client.output.clear();
                }
            }
        }
        // Comes after the reads, so lines answered without the queue, such as status or a refused
        // line, get their reply in the same pass.
        Answer();
        if (Clock::now() >= nextPoll) {
            // Counted from now, not from the missed time, so a late pass does not cause several
            // checks in a row.
            nextPoll = Clock::now() + std::chrono::seconds(1);
            CheckPolledFile();
        }
        // Gone clients leave once nothing of theirs is on its way; one that only shut its
        // side once it has its replies.
        std::erase_if(clients, [](const std::unique_ptr<Client>& client) {
            const bool gone =
                (client->closing || (client->doneSending && client->output.empty())) &&
                client->inFlight.empty();
            if (gone) {
                ::close(client->fd);
            }
            return gone;
        });
    }
}

void ControlServer::Accept() {
    // Takes every waiting connection until accept4 fails, which on a non-blocking socket is also
    // how an empty backlog shows.
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        clients.push_back(std::move(client));
    }
}

void ControlServer::ReadFrom(Client& client) {
    char bytes[8192];
    const ssize_t got = ::recv(client.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (got == 0) {
        client.doneSending = true; // a line cut short by the end is no command
        return;
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
        client.closing = true; // disconnected: what it queued still applies
        client.output.clear();
        return;
    }
    if (got < 0) {
        return;
    }
    std::string_view data(bytes, static_cast<std::size_t>(got));
    while (!data.empty()) {
        // Without a line end, end is npos and piece is all that is left, which waits in input for
        // the next read.
        const std::size_t end = data.find('\n');
        const std::string_view piece = data.substr(0, end);
        if (client.discarding) {
            if (end != std::string_view::npos) {
                client.discarding = false;
            }
        } else if (client.input.size() + piece.size() > kControlLineLimit + 1) {
            // Refused once, unread: the rest of the line is dropped as it comes.
            client.input.clear();
            auto refused = std::make_shared<LiveCommand>();
            refused->reply = "error: line longer than 4096 bytes";
            refused->done.store(true);
            client.inFlight.push_back(std::move(refused));
            client.discarding = end == std::string_view::npos;
        } else if (end == std::string_view::npos) {
            client.input.append(piece);
        } else {
            client.input.append(piece);
            const std::string line = std::move(client.input);
            client.input.clear();
            Take(&client, line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        data.remove_prefix(end + 1);
    }
}

// Each path adds exactly one entry to the client's inFlight, refusals included, which keeps one
// reply per line in the order of the lines.
void ControlServer::Take(Client* client, std::string_view line) {
    ParsedControlLine parsed = ParseControlLine(line);
    auto command = std::make_shared<LiveCommand>();
    if (!parsed.valid) {
        command->reply = parsed.error;
        command->done.store(true);
        client->inFlight.push_back(std::move(command));
        return;
    }
    if (parsed.command.kind == ControlCommand::Kind::Reload) {
        Reload(client, settingsFile, "reload");
        return;
    }
    if (parsed.command.kind == ControlCommand::Kind::Status) {
        // From the latest snapshot: answered even while the input stalls.
        command->command.kind = ControlCommand::Kind::Status;
        // Before the first snapshot exists, a default RunStatus is reported.
        command->status = queue.status.Latest().value_or(RunStatus{});
        command->status.settingsFile = settingsFile;
        command->done.store(true);
        client->inFlight.push_back(std::move(command));
        return;
    }
    if (parsed.command.kind == ControlCommand::Kind::Setting) {
        // Must come before the move below, which takes the text away.
        command->settings = IniFile::Parse(parsed.command.text);
    }
    command->command = std::move(parsed.command);
    Queue(client, std::move(command));
}

// A command the queue refuses is marked done here and still joins the list, so its error keeps its
// place among the replies.
void ControlServer::Queue(Client* client, std::shared_ptr<LiveCommand> command) {
    if (!queue.Push(command)) {
        command->reply = "error: busy, the processing is not taking commands";
        command->done.store(true);
    }
    if (client != nullptr) {
        client->inFlight.push_back(std::move(command));
    } else {
        ownCommands.push_back(std::move(command));
    }
}

// client is null for SIGHUP and poll reloads, whose failures go to the console alone.
void ControlServer::Reload(Client* client, const std::string& path, const char* why) {
    auto command = std::make_shared<LiveCommand>();
    command->command.kind = ControlCommand::Kind::Reload;
    command->source = path;
    std::string failure;
    std::string reason;
    std::optional<IniFile> ini;
    // The checks stop at the first failure. A file without any section counts as one, so an
    // emptied file does not replace the settings in force.
    if (path.empty()) {
        failure = "no settings file to reload (none was named at the start)";
    } else if (ini = IniFile::Load(path, &reason); !ini) {
        failure = "cannot read settings file " + path + " (" + reason + ")";
    } else if (!ini->HasSections()) {
        failure = "no settings found in " + path;
    } else {
        command->settings = std::move(ini);
    }
    if (!failure.empty()) {
        // The settings in force stay; the station hears why, in one line.
        std::fprintf(console, "Warning: %s: %s, keeping the settings in force\n", why,
                     failure.c_str());
        std::fflush(console);
        command->reply = "error: " + failure;
        command->done.store(true);
        if (client != nullptr) {
            client->inFlight.push_back(std::move(command));
        }
        return;
    }
    Queue(client, std::move(command));
}

void ControlServer::Answer() {
    // Reports and adopts what a successful reload or setting changed. Polling of a newly named
    // file starts from its present state, so it is loaded at its next change.
    const auto settle = [this](LiveCommand& command) {
        if (command.command.kind != ControlCommand::Kind::Reload &&
            command.command.kind != ControlCommand::Kind::Setting) {
            return;
        }
        if (command.reply != "ok") {
            return;
        }
        for (const std::string& warning : command.warnings) {
            std::fputs(warning.c_str(), console);
        }
        if (command.command.kind == ControlCommand::Kind::Reload) {
            std::fprintf(console, "Settings reloaded from %s\n", command.source.c_str());
        }
        std::fflush(console);
        // A reload may turn polling on or off, or name another file.
        if (command.pollEnabled != pollEnabled || command.pollFile != pollFile) {
            pollEnabled = command.pollEnabled;
            pollFile = command.pollFile;
            pollSeen = Look(pollFile);
        }
    };
    std::erase_if(ownCommands, [&](const std::shared_ptr<LiveCommand>& command) {
        // The other fields are read only after done is seen as true; the acquire load makes
        // visible what was written before the flag was released.
        if (!command->done.load(std::memory_order_acquire)) {
            return false;
        }
        settle(*command);
        return true;
    });
    for (const std::unique_ptr<Client>& client : clients) {
        // Stops at the first unfinished command: a status sent after a ps is done at once, but its
        // reply waits until the ps is answered.
        while (!client->inFlight.empty() &&
               client->inFlight.front()->done.load(std::memory_order_acquire)) {
            LiveCommand& command = *client->inFlight.front();
            settle(command);
            if (!client->closing) {
                // Kind alone does not decide, since ControlCommand starts out as Status and a
                // refused line leaves it so; its error text in reply tells the two apart.
                client->output +=
                    command.command.kind == ControlCommand::Kind::Status && command.reply.empty()
                        ? ToJson(command.status)
                        : command.reply;
                client->output += '\n';
            }
            client->inFlight.pop_front();
        }
        if (client->output.size() > kUnreadReplyLimit) {
            // It does not read its replies: dropped rather than buffered without end.
            client->closing = true;
            client->output.clear();
        }
        if (!client->output.empty()) {
            const ssize_t sent = ::send(client->fd, client->output.data(), client->output.size(),
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
            // Errors are left to Run: output stays filled, so the next poll asks for POLLOUT and
            // the send there deals with them.
            if (sent > 0) {
                client->output.erase(0, static_cast<std::size_t>(sent));
            }
        }
    }
}

void ControlServer::CheckPolledFile() {
    if (!pollEnabled || pollFile.empty()) {
        return;
    }
    const Watched now = Look(pollFile);
    if (now == pollSeen) {
        return;
    }
    // Stored before the load, so a file that cannot be read is reported once per change rather
    // than every second. A file that vanishes is only noted, and counts as changed when it
    // returns.
    pollSeen = now;
    if (now.present) {
        Reload(nullptr, pollFile, "poll");
    }
}

} // namespace quorvane
