// The tool within its memory budget, and its messages where the system is at fault: they name
// what failed (TMPDIR, a folder given as a file, a full disk) and create nothing before the
// inputs are known to be usable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/CliTest.h"
#include "kvx.h"

namespace {

namespace fs = std::filesystem;
using kvxtest::Has;
using kvxtest::Result;

class Limits : public kvxtest::Cli {
protected:
    // Runs `kvx ARGS` in the test's folder and returns its peak resident memory in bytes, or -1
    // when it could not run.
    double PeakOf(std::vector<std::string> args) const {
        std::vector<char*> argv{const_cast<char*>(KVX_CLI)};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            if (::chdir(dir_.path().c_str()) == 0) ::execv(KVX_CLI, argv.data());
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
        return 1024.0 * static_cast<double>(usage.ru_maxrss);
    }
};

TEST_F(Limits, MessagesNameWhatFailed) {
    // An unusable TMPDIR is named as such, not the target.
    const Result tmp = Kvx("pack " + sample_ + " -o t.kvx", "TMPDIR=" + Path("no-such-folder"));
    EXPECT_EQ(tmp.code, 7);
    EXPECT_TRUE(Has(tmp.err, "t.kvx: not written: cannot write a temporary file in TMPDIR (" +
                                 Path("no-such-folder") + ")"))
        << tmp.err;

    // A folder given as the password file.
    fs::create_directory(Path("secrets"));
    const Result folder = Kvx("pack " + sample_ + " -o t.kvx --password-file secrets");
    EXPECT_EQ(folder.code, 5);
    EXPECT_TRUE(Has(folder.err, "secrets: a folder, not a password file")) << folder.err;

    // The password is read before any output folder is made.
    const Result missing = Kvx("pack " + sample_ + " -o new/deeper/t.kvx --password-file nope");
    EXPECT_EQ(missing.code, 5);
    EXPECT_FALSE(fs::exists(Path("new")));

    // A disk that fills while unpack writes: the file and the system's reason. (The limit lets
    // the unwrapped KVX file through, not the ASCII mesh.)
    ASSERT_EQ(Kvx("pack " + sample_ + " -o t.kvx -q").code, 0);
    const Result full = Shell("ulimit -f 256 && trap '' XFSZ && " + std::string(KVX_CLI) +
                              " unpack t.kvx -o u --ascii");
    EXPECT_EQ(full.code, 7) << full.err;
    EXPECT_TRUE(Has(full.err, "u/torus.stl: cannot write (File too large)")) << full.err;
    EXPECT_FALSE(Exists("u/torus.stl"));
}

// Files that hold far more than their size (1.4 million triangles in a few kilobytes, as a
// hostile writer may make them; a data block of 30 million zeros in a few hundred bytes) are
// compared within what reading both files may take (docs/format.md, "Memory budget"), and a
// difference is shown as exact grid values.
TEST_F(Limits, CompareStaysWithinTheBudgets) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's shadow memory and quarantine are not the tool's";
#endif
    ASSERT_EQ(Shell(std::string(KVX_DENSE_FILE) + " dense.kvx 1400000 2000").code, 0);
    MStlBase exact;
    const auto e = exact.AddPoint(0, 0, 0), f = exact.AddPoint(1000, 0, 0),
               g = exact.AddPoint(0, 1000, 0);
    exact.AddTriangle(e, f, g);
    MStlOperatorKVXExport out;
    out.SetFileName(Wide(Path("blocks.kvx")));
    out.AddStl(&exact, L"blocks");
    out.AddDataBlock(std::vector<unsigned short>(30'000'000, 0));
    ASSERT_TRUE(out.Operate()) << out.GetExportResults();
    for (const std::string file : {"dense.kvx", "blocks.kvx"}) {
        SCOPED_TRACE(file);
        const auto size = fs::file_size(Path(file));
        const double budget = 2.0 * (64.0 * (1 << 20) + 1024.0 * static_cast<double>(size));
        EXPECT_EQ(Kvx("compare " + file + " " + file + " -q").code, 0);
        const double peak = PeakOf({"compare", file, file});
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, budget) << "peak " << peak / (1 << 20) << " MiB, budgets "
                                << budget / (1 << 20) << " MiB";
    }

    // Two corners 1 um apart are told apart.
    MStlBase moved;
    const auto a = moved.AddPoint(0, 0, 0), b = moved.AddPoint(1000, 0, 0),
               c = moved.AddPoint(0, 1001, 0);
    moved.AddTriangle(a, b, c);
    for (auto [mesh, name] : {std::pair{&moved, "moved"}, std::pair{&exact, "exact"}}) {
        MStlOperatorKVXExport one;
        one.SetFileName(Wide(Path(std::string(name) + ".kvx")));
        one.AddStl(mesh, Wide(name));
        ASSERT_TRUE(one.Operate());
    }
    const Result differs = Kvx("compare exact.kvx moved.kvx");
    EXPECT_EQ(differs.code, 9);
    EXPECT_TRUE(Has(differs.out,
                    "for example, only in exact.kvx: (0, 0, 0) (1000, 0, 0) "
                    "(0, 1000, 0) (grid steps of 1um)"))
        << differs.out;
}

// A sparse package is read without being expanded: its copy in TMPDIR keeps the holes.
TEST_F(Limits, SparsePackagesStaySparse) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's shadow memory and quarantine are not the tool's";
#endif
    ASSERT_EQ(Kvx("pack " + sample_ + " -o part -q --sfx").code, 0);
    // 512 MB of holes after the package's KVX file.
    ASSERT_EQ(::truncate(Path("part.exe").c_str(), 512 << 20), 0);
    const Result info = Kvx("info part.exe");
    const double peak = PeakOf({"info", "part.exe"});
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 64.0 * (1 << 20)) << "peak " << peak / (1 << 20) << " MiB";
    // Whatever the verdict on the zeros after the KVX file, the file was read, not refused for
    // its size.
    EXPECT_TRUE(info.code == 0 || info.code == 6) << info.err;
}

}  // namespace
