// The kvx tool never destroys what the user had and leaves nothing behind: files it replaces
// come back when a run fails, a file that appears while it runs is not replaced, signals and a
// full TMPDIR remove every temporary file, and an interrupted password prompt gives the terminal
// its echo back.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/CliTest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kvxtest::Bytes;
using kvxtest::Has;
using kvxtest::Result;

class Safety : public kvxtest::Cli {
protected:
    void SetUp() override { fs::create_directory(tmp_); }

    // Files and folders under `folder`, at any depth.
    static std::size_t Entries(const fs::path& folder) {
        std::size_t n = 0;
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it)
            ++n;
        return n;
    }
    // Staging folders the tool left in `folder`.
    static std::size_t Staging(const fs::path& folder) {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(folder))
            n += e.path().filename().string().rfind(".kvx-", 0) == 0;
        return n;
    }
    static bool WaitFor(const std::function<bool()>& ready) {
        for (int i = 0; i < 1000; ++i) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Starts the tool in the test's folder with TMPDIR set to tmp_, standard input and output on
    // the given descriptors and every signal at its default.
    pid_t Spawn(const std::vector<std::string>& args, int in, int out) const {
        std::vector<std::string> env{"TMPDIR=" + tmp_.string()};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
        std::vector<char*> argv{const_cast<char*>(KVX_CLI)}, envp;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        if (posix_spawn(&pid, KVX_CLI, &actions, &attributes, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return pid;
    }
    // Whether process `pid` has a file in `folder` open.
    static bool OpensFileIn(pid_t pid, const fs::path& folder) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            if (!ec && target.rfind(folder.string() + "/", 0) == 0) return true;
        }
        return false;
    }
    static int Wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    static void Send(int fd, const Bytes& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }

    const fs::path tmp_ = Path("tmp");
    const std::string withTmp_ = "TMPDIR=" + Path("tmp");
};

TEST_F(Safety, SignalsRemoveTheTemporaryFiles) {
    ASSERT_EQ(Kvx("pack " + sample_ + " -o t.kvx -q").code, 0);
    const Bytes mesh = kvxtest::ReadFile(sample_);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        // pack waits on standard input after part of a mesh: the copy of it is in TMPDIR.
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pid =
            Spawn({"pack", "-", "--input-format", "stl", "-o", "p.kvx", "-q"}, input[0], devnull);
        ASSERT_GT(pid, 0);
        ::close(input[0]);
        Send(input[1], Bytes(mesh.begin(), mesh.begin() + 1000));
        EXPECT_TRUE(WaitFor([&] { return Entries(tmp_) == 2; }));  // the folder and the copy
        ::kill(pid, signal);
        int status = Wait(pid);
        ::close(input[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(Entries(tmp_), 0u);
        EXPECT_FALSE(Exists("p.kvx"));
        EXPECT_EQ(Staging(dir_.path()), 0u);

        // unpack blocked on a full standard output: the file's unwrapped content is open in
        // TMPDIR, under no name.
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        pid = Spawn({"unpack", "t.kvx", "--mesh", "torus", "-o", "-"},
                    ::open("/dev/null", O_RDONLY | O_CLOEXEC), output[1]);
        ASSERT_GT(pid, 0);
        ::close(output[1]);
        EXPECT_TRUE(WaitFor([&] { return OpensFileIn(pid, tmp_); }));
        ::kill(pid, signal);
        status = Wait(pid);
        ::close(output[0]);
        ::close(devnull);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(Entries(tmp_), 0u);
    }
}

// A file size limit: by default its signal ends the run, cleanly; ignored, the writes fail and
// a sound file is reported as unreadable for want of temporary space, never as corrupt.
TEST_F(Safety, FileSizeLimitsAndFullTemporaryFolders) {
    ASSERT_EQ(Kvx("pack " + sample_ + " -o t.kvx -q").code, 0);
    const Result killed =
        Shell("ulimit -f 8 && " + withTmp_ + " " + KVX_CLI + " pack " + sample_ + " -o out/a.kvx");
    EXPECT_EQ(killed.code, 128 + SIGXFSZ) << killed.err;
    EXPECT_EQ(Entries(tmp_), 0u);
    EXPECT_FALSE(Exists("out/a.kvx"));
    if (fs::exists(Path("out"))) {
        EXPECT_EQ(Entries(Path("out")), 0u);
    }

    for (const char* command : {"info t.kvx", "verify t.kvx", "unpack t.kvx -o u"}) {
        SCOPED_TRACE(command);
        const Result full =
            Shell("ulimit -f 8 && trap '' XFSZ && " + withTmp_ + " " + KVX_CLI + " " + command);
        EXPECT_EQ(full.code, 7) << full.err;
        EXPECT_TRUE(Has(full.err, "t.kvx: not read: cannot write a temporary file in TMPDIR (" +
                                      tmp_.string() + ") (File too large)"))
            << full.err;
        EXPECT_EQ(Entries(tmp_), 0u);
    }
    EXPECT_FALSE(Exists("u/torus.stl"));
}

// With --force, files are replaced only all together: when one cannot be placed, those already
// replaced come back as they were.
TEST_F(Safety, FailedForcedUnpackLeavesTheFolderAsItWas) {
    Write("notes.txt", "the data block");
    ASSERT_EQ(Kvx("pack " + sample_ + " -o t.kvx --data notes.txt -q").code, 0);
    fs::create_directories(Path("out/torus.stl/inside"));
    Write("out/notes.txt", "mine");
    const Result failed = Kvx("unpack t.kvx -o out --force");
    EXPECT_EQ(failed.code, 7) << failed.err;
    EXPECT_TRUE(Has(failed.err, "out/torus.stl: cannot write (Is a directory)")) << failed.err;
    EXPECT_EQ(kvxtest::ReadFile(Path("out/notes.txt")), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_TRUE(fs::is_directory(Path("out/torus.stl/inside")));
    EXPECT_EQ(Staging(Path("out")), 0u);

    // Without the folder in the way everything is replaced, and nothing else stays.
    fs::remove_all(Path("out/torus.stl"));
    Write("out/torus.stl", "mine too");
    ASSERT_EQ(Kvx("unpack t.kvx -o out --force -q").code, 0);
    const Bytes notes = kvxtest::ReadFile(Path("out/notes.txt"));
    EXPECT_EQ(std::string(notes.begin(), notes.end()), "the data block");
    EXPECT_GT(fs::file_size(Path("out/torus.stl")), 1000u);
    EXPECT_EQ(Entries(Path("out")), 2u);
}

// The existence check at the start is not the only one: a target that appears while pack runs
// is left alone, unless --force says otherwise.
TEST_F(Safety, PackReplacesNoFileThatAppearsMeanwhile) {
    const Bytes mesh = kvxtest::ReadFile(sample_);
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "no --force");
        std::vector<std::string> args{"pack", "-", "--input-format", "stl", "-o", "t.kvx", "-q"};
        if (force) args.emplace_back("--force");
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = Spawn(args, input[0], devnull);
        ASSERT_GT(pid, 0);
        ::close(input[0]);
        Send(input[1], mesh);
        Write("t.kvx", "mine");  // after the check, before the file is written
        ::close(input[1]);
        const int status = Wait(pid);
        ::close(devnull);
        ASSERT_TRUE(WIFEXITED(status));
        const Bytes now = kvxtest::ReadFile(Path("t.kvx"));
        if (force) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_GT(now.size(), 1000u);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 7);
            EXPECT_EQ(now, (Bytes{'m', 'i', 'n', 'e'}));
        }
        EXPECT_EQ(Staging(dir_.path()), 0u);
        EXPECT_EQ(Entries(tmp_), 0u);
    }
}

// Killed while it replaces files, unpack leaves each of the user's files at its name or in its
// staging folder under that name; the next run into the folder puts them back and says so.
TEST_F(Safety, KilledCommitLosesNoFile) {
    constexpr int kFiles = 400;
    std::string data;
    for (int i = 0; i < kFiles; ++i) {
        Write("d" + std::to_string(i) + ".txt", "new " + std::to_string(i));
        data += " --data d" + std::to_string(i) + ".txt";
    }
    ASSERT_EQ(Kvx("pack " + sample_ + " -o t.kvx -q" + data).code, 0);
    const auto mine = [](int i) { return "mine " + std::to_string(i); };
    const auto text = [&](const fs::path& file) {
        const Bytes b = kvxtest::ReadFile(file.string());
        return std::string(b.begin(), b.end());
    };
    int interrupted = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(Path("out"));
        fs::create_directories(Path("out"));
        for (int i = 0; i < kFiles; ++i)
            Write("out/d" + std::to_string(i) + ".txt", mine(i));
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t pid =
            Spawn({"unpack", "t.kvx", "-o", "out", "--force", "-q"}, devnull, devnull);
        ASSERT_GT(pid, 0);
        // Killed once the commit has begun: some files moved aside, some not yet.
        WaitFor([&] {
            for (const auto& e : fs::directory_iterator(Path("out")))
                if (fs::exists(e.path() / "replaced")) return true;
            return fs::exists(Path("out/torus.stl"));
        });
        std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
        ::kill(pid, SIGKILL);
        const int status = Wait(pid);
        ::close(devnull);
        interrupted += WIFSIGNALED(status);
        // Every user file is at its name (old or new content) or aside under its own name.
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "d" + std::to_string(i) + ".txt";
            bool aside = false;
            for (const auto& e : fs::directory_iterator(Path("out")))
                aside = aside || fs::exists(e.path() / "replaced" / name);
            const bool there = fs::exists(Path("out/" + name));
            EXPECT_TRUE(there || aside) << name << " is lost";
        }
        // The next run restores what was aside, then does its own work.
        const Result again = Kvx("unpack t.kvx -o out --force -q");
        ASSERT_EQ(again.code, 0) << again.err;
        for (int i = 0; i < kFiles; ++i)
            EXPECT_EQ(text(Path("out/d" + std::to_string(i) + ".txt")), "new " + std::to_string(i));
        EXPECT_EQ(Staging(Path("out")), 0u);
    }
    EXPECT_GT(interrupted, 0);
}

// What an interrupted run left is restored exactly: a file moved aside goes back over the
// new file put in its place, and a commit that was complete is kept.
TEST_F(Safety, LeftoverStagingFoldersAreRecovered) {
    ASSERT_EQ(Kvx("pack " + sample_ + " -o t.kvx -q").code, 0);
    fs::create_directories(Path("out/.kvx-partial-AAAAAA/replaced"));
    Write("out/.kvx-partial-AAAAAA/replaced/torus.stl", "mine");
    Write("out/.kvx-partial-AAAAAA/file-BBBBBB", "half written");
    Write("out/torus.stl", "new, from the interrupted run");
    fs::create_directories(Path("out/.kvx-partial-CCCCCC/replaced"));
    Write("out/.kvx-partial-CCCCCC/replaced/other.stl", "replaced and done with");
    Write("out/.kvx-partial-CCCCCC/committed", "");
    Write("out/other.stl", "the new other");
    // As the tool makes them: this user's, with no access for anyone else.
    for (const char* folder : {"out/.kvx-partial-AAAAAA", "out/.kvx-partial-AAAAAA/replaced",
                               "out/.kvx-partial-CCCCCC", "out/.kvx-partial-CCCCCC/replaced"})
        fs::permissions(Path(folder), fs::perms::owner_all, fs::perm_options::replace);

    const Result run = Kvx("unpack t.kvx -o out");
    EXPECT_EQ(run.code, 7) << run.err;  // torus.stl exists again, and --force was not given
    EXPECT_TRUE(Has(run.err, "out/torus.stl: restored; an interrupted kvx run had moved it aside"))
        << run.err;
    EXPECT_FALSE(Has(run.err, "other.stl: restored")) << run.err;
    EXPECT_EQ(kvxtest::ReadFile(Path("out/torus.stl")), (Bytes{'m', 'i', 'n', 'e'}));
    const Bytes other = kvxtest::ReadFile(Path("out/other.stl"));
    EXPECT_EQ(std::string(other.begin(), other.end()), "the new other");
    EXPECT_EQ(Staging(Path("out")), 0u);
}

// A folder under a staging folder's name that this user did not make as the tool does, or whose
// parts lead elsewhere, is someone else's: nothing in it or behind it is moved or removed.
TEST_F(Safety, ForeignStagingFoldersAreLeftAlone) {
    ASSERT_EQ(Kvx("pack " + sample_ + " -o t.kvx -q").code, 0);
    struct Case {
        const char* what;
        bool committed;
        bool linkedAside;  // replaced/ is a link to the victim's folder
        fs::perms mode;
        bool otherOwner;
    };
    const Case cases[] = {
        {"readable by others", false, false,
         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
             fs::perms::others_read | fs::perms::others_exec,
         false},
        {"replaced/ links elsewhere, committed", true, true, fs::perms::owner_all, false},
        {"replaced/ links elsewhere, not committed", false, true, fs::perms::owner_all, false},
        {"another user's", true, false, fs::perms::owner_all, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give a folder away
        fs::remove_all(Path("out"));
        fs::remove_all(Path("victim"));
        fs::create_directories(Path("victim"));
        Write("victim/precious.txt", "keep me");
        const std::string stage = "out/.kvx-partial-ZZZZZZ";
        fs::create_directories(Path(stage));
        if (c.linkedAside) {
            fs::create_directory_symlink(Path("victim"), Path(stage + "/replaced"));
        } else {
            fs::create_directories(Path(stage + "/replaced"));
            Write(stage + "/replaced/precious.txt", "planted");
            fs::permissions(Path(stage + "/replaced"), fs::perms::owner_all,
                            fs::perm_options::replace);
        }
        if (c.committed) Write(stage + "/committed", "");
        fs::permissions(Path(stage), c.mode, fs::perm_options::replace);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(Path(stage).c_str(), 65534, 65534), 0);
        }

        const Result run = Kvx("unpack t.kvx -o out -q");
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_FALSE(Has(run.err, "restored")) << run.err;
        EXPECT_FALSE(fs::exists(Path("out/precious.txt")));
        const Bytes victim = kvxtest::ReadFile(Path("victim/precious.txt"));
        EXPECT_EQ(std::string(victim.begin(), victim.end()), "keep me");
        EXPECT_TRUE(fs::exists(Path(stage))) << "left for its owner";
    }
}

// A staging folder that a running kvx holds is left alone.
TEST_F(Safety, StagingFoldersOfRunningRunsStay) {
    ASSERT_EQ(Kvx("pack " + sample_ + " -o t.kvx -q").code, 0);
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    fs::create_directories(Path("out"));
    // pack into out/ waits on standard input with its staging folder made and locked.
    const pid_t pid =
        Spawn({"pack", "-", "--input-format", "stl", "-o", "out/p.kvx", "-q"}, input[0], devnull);
    ASSERT_GT(pid, 0);
    ::close(input[0]);
    const Bytes mesh = kvxtest::ReadFile(sample_);
    Send(input[1], Bytes(mesh.begin(), mesh.begin() + 1000));
    ASSERT_TRUE(WaitFor([&] { return Staging(Path("out")) == 1; }));
    ASSERT_EQ(Kvx("unpack t.kvx -o out -q").code, 0);
    EXPECT_EQ(Staging(Path("out")), 1u);  // still there: its run holds it
    Send(input[1], Bytes(mesh.begin() + 1000, mesh.end()));
    ::close(input[1]);
    EXPECT_EQ(WEXITSTATUS(Wait(pid)), 0);
    ::close(devnull);
    EXPECT_TRUE(Exists("out/p.kvx"));
    EXPECT_EQ(Staging(Path("out")), 0u);
}

TEST_F(Safety, InterruptedPromptRestoresTheEcho) {
    ASSERT_EQ(Kvx("pack " + sample_ + " -o p.kvx -q --password-env SECRET", "SECRET=s3").code, 0);
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) GTEST_SKIP() << "no pseudo-terminal here";
    if (pid == 0) {
        if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
        ::execl(KVX_CLI, KVX_CLI, "info", "p.kvx", "--password", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string shown;
    for (int i = 0; i < 500 && !Has(shown, "Password: "); ++i) {
        pollfd p{terminal, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) {
            char buffer[256];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ASSERT_TRUE(Has(shown, "Password: ")) << shown;
    termios during{};
    ASSERT_EQ(::tcgetattr(terminal, &during), 0);
    EXPECT_EQ(during.c_lflag & ECHO, 0u);  // the prompt has turned the echo off
    ::kill(pid, SIGINT);
    const int status = Wait(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    ::close(terminal);
}

}  // namespace
