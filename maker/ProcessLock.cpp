#include "maker/ProcessLock.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace KvxInternal {

namespace {

// The library has a handful of process-wide locks; room for a few more.
constexpr std::size_t kMaxLocks = 16;
std::array<std::atomic<ProcessLock*>, kMaxLocks> locks{};
std::atomic<std::size_t> lockCount{0};

// The locks the forking thread took: a lock made by another thread while the fork is under way
// is not released by this fork, which never took it.
thread_local ProcessLock* taken[kMaxLocks];
thread_local std::size_t takenCount = 0;

void TakeAll() {
    const std::size_t n = lockCount.load(std::memory_order_acquire);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n && i < kMaxLocks; ++i)
        if (ProcessLock* lock = locks[i].load(std::memory_order_acquire)) {
            lock->lock();
            taken[count++] = lock;
        }
    takenCount = count;
}

void ReleaseAll() {
    for (std::size_t i = takenCount; i-- > 0;)
        taken[i]->unlock();
    takenCount = 0;
}

}  // namespace

ProcessLock::ProcessLock() {
    static const bool registered = (pthread_atfork(&TakeAll, &ReleaseAll, &ReleaseAll) == 0);
    if (!registered) std::abort();
    const std::size_t slot = lockCount.fetch_add(1, std::memory_order_acq_rel);
    if (slot >= kMaxLocks) std::abort();
    locks[slot].store(this, std::memory_order_release);
}

std::size_t ProcessLockCount() {
    return lockCount.load(std::memory_order_acquire);
}

}  // namespace KvxInternal
