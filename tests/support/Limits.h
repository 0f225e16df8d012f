// Test helper: running code in a child process with a memory limit.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>

namespace kvxtest {

// Runs `body` in a child process whose address space may grow by at most `extra` bytes (not
// under AddressSanitizer, which reserves far more address space than that up front); returns
// the child's exit code, 101 when `body` threw, or -1 when the child did not exit normally.
inline int RunLimited(std::uint64_t extra, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
#ifndef __SANITIZE_ADDRESS__
        unsigned long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t now =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        const rlimit limit{now + extra, now + extra};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
#else
        (void)extra;
#endif
        // An exception must not unwind into a copy of the test runner.
        int code = 101;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace kvxtest
