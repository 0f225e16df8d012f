#include "TempFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Errors.h"
#include "Utf8.h"

namespace kvx::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE};

// The private folders, as the signal handler reads them: a path is written before its slot is
// marked used, and a slot is unmarked before anything else touches it.
struct Slot {
    char path[PATH_MAX];
    volatile sig_atomic_t used;
};
// One for TMPDIR and one per output folder; the tool writes into one or two folders per run.
Slot slots[16];

volatile sig_atomic_t terminalSaved = 0;
int terminalFd = -1;
termios terminalSettings;

std::string userTempFolder = "/tmp";
std::string privateTempFolder;  // empty: none, TMPDIR is the user's
// Output folder -> its staging folder, and the descriptor that holds the folder's lock.
struct Staging {
    std::filesystem::path path;
    int lock = -1;
};
std::map<std::string, Staging> staging;
int holds = 0;
sigset_t heldMask, maskBeforeHold;

// Removes the files in `path`, then the folder; only async-signal-safe calls. Each pass reads
// the folder from its start, as removing entries while reading may hide some. Folders inside
// are left alone: a staging folder keeps the files that a commit has moved aside there, which
// are the user's (see RecoverStaging), and then stays too.
void RemoveFolder(const char* path) {
    for (int pass = 0; pass < 8; ++pass) {
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) break;
        alignas(dirent64) char buffer[4096];
        bool removed = false;
        for (;;) {
            const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
                    ::unlinkat(fd, name, 0) == 0)
                    removed = true;
                at += entry->d_reclen;
            }
        }
        ::close(fd);
        if (!removed) break;
    }
    ::rmdir(path);
}

void RemoveAll() {
    for (Slot& slot : slots)
        if (slot.used) {
            RemoveFolder(slot.path);
            slot.used = 0;
        }
}

void OnSignal(int signal) {
    if (terminalSaved) ::tcsetattr(terminalFd, TCSANOW, &terminalSettings);
    RemoveAll();
    // Ends the program as the signal would have: it is delivered when this handler returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Registers `path` (a folder this run created) for removal.
void Register(const std::string& path) {
    for (Slot& slot : slots)
        if (!slot.used && path.size() < sizeof slot.path) {
            std::memcpy(slot.path, path.c_str(), path.size() + 1);
            slot.used = 1;
            return;
        }
    ::rmdir(path.c_str());
    throw CliError(kExitWrite, path + ": too many output folders in one run");
}

// A new private folder `parent`/`name`XXXXXX; "" with errno set when it cannot be made.
std::string NewFolder(const std::filesystem::path& parent, const std::string& name) {
    std::string pattern = (parent / (name + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    // Absolute, so that the handler finds it whatever the current folder.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(pattern, ec);
    const std::string folder = ec ? pattern : absolute.string();
    Register(folder);
    return folder;
}

}  // namespace

void StartTempFiles() {
    sigemptyset(&heldMask);
    for (int s : kSignals)
        sigaddset(&heldMask, s);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_mask = heldMask;  // one cleanup at a time
    for (int s : kSignals) {
        struct sigaction before {};
        // A signal ignored by whoever started the tool (nohup, `trap '' XFSZ`) stays ignored.
        if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
    std::atexit(EndTempFiles);

    const char* env = std::getenv("TMPDIR");
    if (env != nullptr && *env != '\0') userTempFolder = env;
    privateTempFolder = NewFolder(userTempFolder, "kvx-");
    if (!privateTempFolder.empty()) ::setenv("TMPDIR", privateTempFolder.c_str(), 1);
}

void EndTempFiles() {
    HoldSignals hold;
    RemoveAll();
    for (const auto& [folder, stage] : staging)
        if (stage.lock >= 0) ::close(stage.lock);
    staging.clear();
    if (!privateTempFolder.empty()) {
        ::setenv("TMPDIR", userTempFolder.c_str(), 1);
        privateTempFolder.clear();
    }
}

std::string TempFolderDescription() {
    return "TMPDIR (" + userTempFolder + ")";
}

std::filesystem::path TempFolder() {
    return privateTempFolder.empty() ? userTempFolder : privateTempFolder;
}

bool TempFolderWritable() {
    const int fd = ::open(TempFolder().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    std::string pattern = (TempFolder() / "probe-XXXXXX").string();
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named < 0) return false;
    ::close(named);
    ::unlink(pattern.c_str());
    return true;
}

std::filesystem::path NewTempFile(const std::string& prefix) {
    std::string pattern = (TempFolder() / (prefix + "-XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0)
        throw CliError(kExitWrite, "cannot write a temporary file in " + TempFolderDescription() +
                                       ": " + std::strerror(errno));
    ::close(fd);
    return pattern;
}

int RenameNew(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int renamed = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // File systems without RENAME_NOREPLACE: the names given here are fresh ones.
    return renamed != 0 && errno == EINVAL ? ::rename(from.c_str(), to.c_str()) : renamed;
}

namespace {

constexpr char kStagingPrefix[] = ".kvx-partial-";
constexpr char kReplaced[] = "replaced";
constexpr char kCommitted[] = "committed";

// Takes the lock of a staging folder: held for as long as `fd` is open, so by the run that
// made the folder until it ends, however it ends.
bool LockFolder(int fd, bool wait) {
    return ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0;
}

// An open descriptor, closed when it goes out of scope.
struct OpenFd {
    explicit OpenFd(int fd) : fd(fd) {}
    OpenFd(const OpenFd&) = delete;
    OpenFd& operator=(const OpenFd&) = delete;
    ~OpenFd() {
        if (fd >= 0) ::close(fd);
    }
    const int fd;
};

// A folder that this user made as the tool makes its own (owned by the effective user, with no
// access for anyone else); anything else under a staging folder's name is someone else's.
bool MadeByThisUser(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The names in the folder open as `fd`, other than . and ..
std::vector<std::string> NamesIn(int fd) {
    std::vector<std::string> names;
    const int copy = ::dup(fd);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

// Puts back the files an interrupted run of the tool left in the staging folder `stage` of
// `folder` (`folderFd` and `stageFd` are both open, the stage locked), and removes the stage.
// Reports each file it restores. Everything is done relative to the open folders, without
// following links; anything in `replaced` that the tool would not have put there stays, and
// so does the stage.
void Recover(const std::filesystem::path& folder, int folderFd, const std::string& stageName,
             int stageFd) {
    const std::filesystem::path stage = folder / stageName;
    const OpenFd replaced(
        ::openat(stageFd, kReplaced, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int replacedFd = replaced.fd;
    if (replacedFd < 0 ? errno != ENOENT : !MadeByThisUser(replacedFd)) return;
    if (replacedFd >= 0) {
        bool kept = false;
        // Past its marker the run had placed every new file: what it moved aside was to go.
        struct stat marker;
        const bool committed = ::fstatat(stageFd, kCommitted, &marker, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISREG(marker.st_mode);
        for (const std::string& name : NamesIn(replacedFd)) {
            // The tool moves aside only files and links to them.
            struct stat st;
            if (::fstatat(replacedFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
                kept = true;
                continue;
            }
            if (committed) {
                ::unlinkat(replacedFd, name.c_str(), 0);
                continue;
            }
            // Over the new file the interrupted commit may have put in its place.
            if (::renameat(replacedFd, name.c_str(), folderFd, name.c_str()) != 0)
                throw CliError(kExitWrite, (folder / name).string() + ": cannot restore it from " +
                                               (stage / kReplaced / name).string() + " (" +
                                               std::strerror(errno) + ")");
            std::fprintf(stderr,
                         "kvx: %s: restored; an interrupted kvx run had moved it aside to replace "
                         "it\n",
                         Printable((folder / name).string()).c_str());
        }
        if (kept) return;
        ::unlinkat(stageFd, kReplaced, AT_REMOVEDIR);
    }
    // The rest is what the run had written: its own files.
    for (const std::string& name : NamesIn(stageFd)) {
        struct stat st;
        if (::fstatat(stageFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(stageFd, name.c_str(), 0);
    }
    ::unlinkat(folderFd, stageName.c_str(), AT_REMOVEDIR);
}

// Recovers every staging folder in `folder` that this user made and no running kvx holds.
void RecoverStaging(const std::filesystem::path& folder) {
    const OpenFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.fd < 0) return;
    for (const std::string& name : NamesIn(folderFd.fd)) {
        if (name.rfind(kStagingPrefix, 0) != 0) continue;
        const OpenFd stage(
            ::openat(folderFd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (stage.fd >= 0 && MadeByThisUser(stage.fd) && LockFolder(stage.fd, false))
            Recover(folder, folderFd.fd, name, stage.fd);
    }
}

}  // namespace

std::filesystem::path StagingFolder(const std::filesystem::path& folder) {
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    const std::string key = where.lexically_normal().string();
    const auto found = staging.find(key);
    if (found != staging.end()) return found->second.path;
    HoldSignals hold;  // registered before a signal can miss it
    RecoverStaging(where);
    // Made under another name and locked before it becomes a staging folder, so that another
    // run never takes it for one left behind.
    std::string pattern = (where / ".kvx-new-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw CliError(kExitWrite, where.string() + ": cannot write in this folder (" +
                                       std::strerror(errno) + ")");
    const std::string suffix = pattern.substr(pattern.size() - 6);
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::error_code ec;
    const std::filesystem::path made =
        std::filesystem::absolute(where / (kStagingPrefix + suffix), ec);
    if (fd < 0 || !LockFolder(fd, true) || RenameNew(pattern, made) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        ::rmdir(pattern.c_str());
        throw CliError(kExitWrite, where.string() + ": cannot write in this folder (" +
                                       std::strerror(error) + ")");
    }
    Register(made.string());
    return staging.emplace(key, Staging{made, fd}).first->second.path;
}

std::filesystem::path ReplacedFolder(const std::filesystem::path& stage, bool create) {
    const std::filesystem::path replaced = stage / kReplaced;
    if (create && ::mkdir(replaced.c_str(), 0700) != 0 && errno != EEXIST)
        throw CliError(kExitWrite, stage.string() + ": cannot write in this folder (" +
                                       std::strerror(errno) + ")");
    return replaced;
}

std::filesystem::path CommittedMarker(const std::filesystem::path& stage) {
    return stage / kCommitted;
}

HoldSignals::HoldSignals() {
    if (holds++ == 0) ::sigprocmask(SIG_BLOCK, &heldMask, &maskBeforeHold);
}

HoldSignals::~HoldSignals() {
    if (--holds == 0) ::sigprocmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}

void RememberTerminal(int fd, const termios& settings) {
    terminalSaved = 0;
    terminalFd = fd;
    terminalSettings = settings;
    terminalSaved = 1;
}

void ForgetTerminal() {
    terminalSaved = 0;
}

}  // namespace kvx::cli
