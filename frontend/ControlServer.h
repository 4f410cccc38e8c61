#pragma once

#include "frontend/LiveCommand.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

// The control thread: it serves the control channel (a Unix socket, `--control PATH`, one
// command per line, one reply line per command), turns SIGHUP into a reload of the settings
// file, and checks the polled settings file ("Poll QVP Enabled", "Poll QVP File name") once
// a second, loading it when it changes. Commands go to the processing loop through a
// LiveCommandQueue; replies come back when the loop has applied them.
//
// No client can stall the audio or the other clients: sockets are non-blocking, a client
// with many commands in flight is not read until they are answered, one that does not read
// its replies is dropped, and lines over kControlLineLimit bytes are refused unread. Files
// are read here, never on the processing thread. Messages for the console (a reload, a file
// that cannot be read) are one line each.

namespace quorvane {

class ControlServer {
public:
    ControlServer(LiveCommandQueue& queue, std::FILE* console);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket at path (owner only, mode 0600). A stale socket left by an ended
    // run is replaced; a live one, or any other file, is not. False with the reason in
    // `error` when it cannot be made.
    bool Listen(const std::string& path, std::string& error);

    // Starts the thread. settingsFile: what "reload" and SIGHUP read (empty: none); the poll
    // settings are those in force at the start.
    void Start(std::string settingsFile, bool pollEnabled, std::string pollFile);
    // Ends the thread, closes the clients and removes the socket.
    void Stop();

    // SIGHUP from now on asks the running control thread for a reload, and is ignored while
    // none runs (before the start, after the end): a hangup never ends the program.
    static void CatchHangups();

private:
    struct Client;
    struct Watched {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modifiedSeconds = 0;
        long modifiedNanoseconds = 0;
        bool operator==(const Watched&) const = default;
    };

    void Run();
    void Accept();
    void ReadFrom(Client& client);
    void Take(Client* client, std::string_view line);
    void Queue(Client* client, std::shared_ptr<LiveCommand> command);
    void Reload(Client* client, const std::string& path, const char* why);
    void Answer();
    void CheckPolledFile();
    static Watched Look(const std::string& path);

    LiveCommandQueue& queue;
    std::FILE* console;
    std::string socketPath;
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    int hangupPipe[2] = {-1, -1};
    std::thread thread;

    // Control thread only
    std::string settingsFile;
    bool pollEnabled = false;
    std::string pollFile;
    Watched pollSeen;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::shared_ptr<LiveCommand>> ownCommands; // SIGHUP and poll reloads
};

} // namespace quorvane
