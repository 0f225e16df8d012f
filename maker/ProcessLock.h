// Locks for the library's process-wide state, safe across fork.
//
// A ProcessLock is a mutex that fork never leaves held in the child: before a fork, the forking
// thread takes every ProcessLock (so none is held half-way through an update by another thread),
// and both parent and child release them afterwards. The state each one guards is therefore
// consistent in the child, and the child can use the library at once, even when other threads
// of the parent were inside it.
//
// Rule: code that holds a ProcessLock takes no other lock and calls nothing that might (no
// callback, no allocation-triggered release of library objects). The fork handler takes them
// all, so nesting two of them could deadlock a fork. ProcessLocks must have static storage and
// be made while the library loads (at namespace scope, or by a namespace-scope initialiser that
// makes a function's static one), never on first use: a lock made by one thread while another
// forks is not taken by the fork, and could be held in the child; so could the guard of a
// function-local static under construction.
#pragma once

#include <cstddef>
#include <mutex>

namespace KvxInternal {

class ProcessLock {
public:
    ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// How many ProcessLocks exist (for tests: the number must not grow once the library is loaded).
std::size_t ProcessLockCount();

}  // namespace KvxInternal
