// Memory for the mesh codecs' large work arrays.
//
// A mesh of a million triangles needs a few hundred megabytes of short-lived arrays. Taken from
// the heap in 4 KiB pages, each fresh page costs a fault and the kernel's zeroing when it is
// first touched, and on virtual machines those faults can cost as much as the decoding itself.
// LargeAllocator takes blocks of at least kLargeBlock bytes straight from the system, aligned to
// 2 MiB and marked for transparent huge pages where the system offers them (a hint: without
// them the block works the same, in small pages); smaller blocks come from operator new.
//
// While a WorkArena is active on a thread, the large blocks that thread frees go into the arena
// instead of back to the system, and later allocations take them from there: a decode reuses
// the pages its earlier stages touched, and an operator that owns an arena reuses them across
// its meshes and calls until ReleaseHeldLarge empties it. The arena gives everything back to
// the system when it is destroyed.
// Without an arena every block goes back to the system when it is freed.
//
// Arrays of trivial elements are not cleared when they are made or grown without a value
// (LargeVector<T>(n), resize(n)): only arrays that their code fills completely are made that
// way.
#pragma once

#include <cstddef>
#include <map>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace KvxInternal {

inline constexpr std::size_t kLargeBlock = std::size_t{1} << 21;

// `bytes` of memory (throws std::bad_alloc), and its release.
void* AllocateLarge(std::size_t bytes);
void FreeLarge(void* block, std::size_t bytes) noexcept;
// Gives back to the system what the active arena holds, if there is one: for a decoder about
// to build output in memory the arena cannot serve (the host's arrays), so that the two never
// add up.
void ReleaseHeldLarge() noexcept;

// Freed large blocks kept for reuse (see above). Not copyable; one thread at a time.
class WorkArena {
public:
    WorkArena() = default;
    ~WorkArena();
    WorkArena(const WorkArena&) = delete;
    WorkArena& operator=(const WorkArena&) = delete;

    // Makes `arena` the active one on this thread for the scope (scopes nest).
    class Scope {
    public:
        explicit Scope(WorkArena& arena);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        WorkArena* outer_;
    };

    // Bytes of memory the arena holds for reuse.
    std::size_t Held() const { return held_; }
    // Gives it all back to the system.
    void Release() noexcept;

private:
    friend void* AllocateLarge(std::size_t);
    friend void FreeLarge(void*, std::size_t) noexcept;
    void* Take(std::size_t mapped);
    bool Keep(void* block, std::size_t mapped) noexcept;

    std::multimap<std::size_t, void*> blocks_;  // by mapped size
    std::size_t held_ = 0;
};

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(AllocateLarge(n * sizeof(T)));
    }
    void deallocate(T* block, std::size_t n) noexcept { FreeLarge(block, n * sizeof(T)); }
    // Trivial elements made without a value are left as they are (their code fills them).
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0 && std::is_trivially_default_constructible_v<U>)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace KvxInternal
