#include "frontend/PathClash.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace quorvane {
namespace {

struct Identity {
    std::optional<struct stat> status; // none: the file does not exist (yet)
    std::string path;                  // the path with links and dots resolved; empty for "-"
    bool standardStream = false;
};

Identity IdentityOf(const RunFile& file) {
    Identity identity;
    struct stat status {};
    if (file.name == "-" && file.dashIsStream) {
        identity.standardStream = true;
        if (::fstat(file.written ? STDOUT_FILENO : STDIN_FILENO, &status) == 0) {
            identity.status = status;
        }
        return identity;
    }
    if (::stat(file.name.c_str(), &status) == 0) {
        identity.status = status;
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(file.name, error);
    identity.path = error ? file.name : resolved.string();
    return identity;
}

bool IsNullDevice(const struct stat& status) {
    return S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3);
}

bool SameFile(const Identity& a, const Identity& b, bool bothWritten) {
    if (a.standardStream && b.standardStream && bothWritten) {
        return true; // two outputs on the one standard output
    }
    if (a.status && b.status) {
        if (IsNullDevice(*a.status) && IsNullDevice(*b.status)) {
            return false;
        }
        // A terminal or a socket read on one side and written on the other carries two
        // directions that never meet.
        const mode_t mode = a.status->st_mode;
        if (!bothWritten && (S_ISCHR(mode) || S_ISSOCK(mode))) {
            return false;
        }
        return a.status->st_dev == b.status->st_dev && a.status->st_ino == b.status->st_ino;
    }
    return !a.path.empty() && a.path == b.path;
}

} // namespace

std::string FindPathClash(const std::vector<RunFile>& files) {
    std::vector<Identity> identities;
    identities.reserve(files.size());
    for (const RunFile& file : files) {
        identities.push_back(IdentityOf(file));
    }
    for (std::size_t later = 1; later < files.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (!files[later].written && !files[earlier].written) {
                continue; // reading one file twice harms nothing
            }
            const std::size_t read = files[later].written ? earlier : later;
            if (!files[read].written && !identities[read].status) {
                continue; // a file to read that does not exist has nothing to lose
            }
            if (SameFile(identities[later], identities[earlier],
                         files[later].written && files[earlier].written)) {
                const std::size_t target = files[later].written ? later : earlier;
                const std::size_t other = target == later ? earlier : later;
                return files[target].name + ": it is " + files[other].role;
            }
        }
    }
    return {};
}

} // namespace quorvane
