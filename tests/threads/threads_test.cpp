// Operators on several threads at once, and processes forked while they run.
//
// Each thread works on files of its own; every result is checked by content, so objects of one
// file that leaked into another's import, or ids shared between threads, fail here even where no
// sanitizer sees a race. Built on its own so that the ThreadSanitizer preset can run it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "maker/Logging.h"
#include "maker/ProcessLock.h"
#include "operators/kvx.h"
#include "support/Meshes.h"
#include "support/TestFiles.h"

namespace {

using Import = MStlOperatorKVXImport;
using Export = MStlOperatorKVXExport;

// A mesh of its own for each (thread, round): boxes of different sizes, some coloured.
MStlBase MeshFor(int thread, int round) {
    return kvxtest::Box(100 + 10 * thread + round, (thread + round) % 2 == 0);
}

// Writes two meshes and a data block, reads them back and checks every part; returns what failed,
// or an empty string.
std::string RoundTrip(const std::wstring& path, int thread, int round) {
    MStlBase first = MeshFor(thread, round), second = MeshFor(thread + 8, round);
    const std::vector<unsigned short> block{static_cast<unsigned short>(thread),
                                            static_cast<unsigned short>(round)};
    const std::wstring password = round % 3 == 0 ? L"pw" + std::to_wstring(thread) : L"";
    {
        Export out;
        out.SetFileName(path);
        out.SetPassword(password);
        out.ExportTriangleColor(true);
        out.AddStl(&first, L"first " + std::to_wstring(thread));
        out.AddStl(&second, L"second " + std::to_wstring(round));
        out.AddDataBlock(block);
        if (!out.Operate()) return "export failed: " + std::to_string(out.GetExportResults());
    }
    Import in;
    in.SetFileName(path);
    in.SetPassword(password);
    in.ImportTriangleColor(true);
    in.SetColorsNeeded(true);
    if (!in.Operate()) return "import failed: " + std::to_string(in.GetImportResults());
    if (in.GetNumberOfOutputStls() != 2) return "mesh count";
    if (in.GetNumberOfOutputColors() != 2) return "colour count";
    if (in.GetNumberOfDataBlocks() != 1 || in.GetDataBlock(0) != block) return "data block";
    MStlBase back;
    if (!in.GetNextOutputStl(&back) || back.GetName() != L"first " + std::to_wstring(thread) ||
        kvxtest::Content(back) != kvxtest::Content(first))
        return "first mesh";
    if (!in.GetNextOutputStl(&back) || back.GetName() != L"second " + std::to_wstring(round) ||
        kvxtest::Content(back) != kvxtest::Content(second))
        return "second mesh";
    return "";
}

class Threads : public testing::Test {
protected:
    Threads() { ::mkdir(tmp_.c_str(), 0700); }
    ~Threads() override {
        EXPECT_EQ(kvxtest::TempDir::CountIn(tmp_), 0u) << "temporary files left";
    }

    kvxtest::TempDir dir_;
    std::string tmp_ = dir_.file("tmp");
    kvxtest::ScopedEnv env_{"TMPDIR", tmp_};
};

TEST_F(Threads, FourThreadsImportAndExportTheirOwnFiles) {
    constexpr int kThreads = 4, kRounds = 8;
    std::vector<std::string> failures(kThreads * kRounds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r)
                failures[t * kRounds + r] = RoundTrip(
                    dir_.wfile("t" + std::to_string(t) + "r" + std::to_string(r) + ".kvx"), t, r);
        });
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads * kRounds; ++i)
        EXPECT_EQ(failures[i], "") << "thread " << i / kRounds << ", round " << i % kRounds;
}

// Every process-wide lock exists once the library is loaded: one made on first use could be
// made by one thread while another forks, and then be held in the child.
TEST_F(Threads, ProcessWideLocksAreMadeBeforeFirstUse) {
    const std::size_t loaded = KvxInternal::ProcessLockCount();
    EXPECT_GE(loaded, 3u);  // live identities, parentless dependencies, the log sink
    EXPECT_EQ(RoundTrip(dir_.wfile("first.kvx"), 0, 0), "");
    SetLogSink([](const LogMessage&) {});
    GetLogger().Log(LogMessage(L"a message"));
    SetLogSink(nullptr);
    EXPECT_EQ(KvxInternal::ProcessLockCount(), loaded);
}

// Readers of one file and writers of others at once: every importer sees its own file's objects.
TEST_F(Threads, ReadersOfOneFileBesideWriters) {
    MStlBase shared = kvxtest::Box(500, true);
    {
        Export out;
        out.SetFileName(dir_.wfile("shared.kvx"));
        out.ExportTriangleColor(true);
        out.AddStl(&shared, L"shared");
        ASSERT_TRUE(out.Operate());
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < 16; ++r) {
                Import in;
                in.SetFileName(dir_.wfile("shared.kvx"));
                in.ImportTriangleColor(true);
                MStlBase back;
                if (!in.Operate() || !in.GetNextOutputStl(&back) ||
                    kvxtest::Content(back) != kvxtest::Content(shared))
                    ++bad;
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < 16; ++r)
                if (RoundTrip(dir_.wfile("w" + std::to_string(t) + ".kvx"), t, r) != "") ++bad;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(bad.load(), 0);
}

// Logging from several threads while the sink is replaced: every message reaches one sink.
TEST_F(Threads, LogSinkReplacedWhileThreadsLog) {
    std::atomic<int> first{0}, second{0};
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    auto logger = [&] {
        while (!stop) {
            GetLogger().Log(LogMessage(L"<Threads> message"));
            ++sent;
        }
    };
    SetLogSink([&](const LogMessage&) { ++first; });
    std::thread a(logger), b(logger);
    for (int i = 0; i < 2000; ++i)
        SetLogSink(i % 2 ? LogSink([&](const LogMessage&) { ++first; })
                         : LogSink([&](const LogMessage&) { ++second; }));
    stop = true;
    a.join();
    b.join();
    SetLogSink({});
    EXPECT_EQ(first + second, sent.load());
}

// Waits up to `seconds` for `pid`; kills it and returns -1 when it does not end.
int WaitFor(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::poll(nullptr, 0, 10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// A process forked while other threads are inside the library can use it: none of its locks is
// left held in the child.
TEST_F(Threads, ForkWhileThreadsImport) {
#ifdef __SANITIZE_ADDRESS__
    // This AddressSanitizer's allocator is not fork-safe: a child forked while another thread
    // allocates can hang in it, whatever the library does. The release and ThreadSanitizer
    // builds run this test.
    GTEST_SKIP() << "AddressSanitizer's allocator hangs forked children";
#endif
    MStlBase mesh = kvxtest::Box(300, true);
    {
        Export out;
        out.SetFileName(dir_.wfile("busy.kvx"));
        out.ExportTriangleColor(true);
        out.AddStl(&mesh, L"busy");
        ASSERT_TRUE(out.Operate());
    }
    std::atomic<bool> stop{false};
    auto importer = [&] {
        while (!stop) {
            Import in;
            in.SetFileName(dir_.wfile("busy.kvx"));
            MStlBase back;
            if (in.Operate()) in.GetNextOutputStl(&back);
        }
    };
    std::thread a(importer), b(importer);
    std::vector<int> codes;
    for (int i = 0; i < 50; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string failed =
                RoundTrip(dir_.wfile("child" + std::to_string(i) + ".kvx"), 100 + i, i);
            ::_exit(failed.empty() ? 0 : 1);
        }
        codes.push_back(pid < 0 ? -2 : WaitFor(pid, 10));
    }
    stop = true;
    a.join();
    b.join();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(codes[i], 0) << "child " << i << (codes[i] == -1 ? " hung or crashed" : "");
}

}  // namespace
