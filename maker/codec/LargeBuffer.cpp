#include "maker/codec/LargeBuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace KvxInternal {

namespace {

// An arena keeps at most this much for reuse; what is freed beyond it goes back at once.
constexpr std::size_t kArenaLimit = std::size_t{1} << 31;

thread_local WorkArena* activeArena = nullptr;

std::size_t Mapped(std::size_t bytes) {
    return (bytes + kLargeBlock - 1) & ~(kLargeBlock - 1);
}

void* Map(std::size_t size) {
    if (size + kLargeBlock < size) throw std::bad_alloc();
    // One block more than needed, so that an aligned run of `size` bytes fits; the rest is
    // unmapped at once.
    void* raw = mmap(nullptr, size + kLargeBlock, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kLargeBlock - 1) & ~std::uintptr_t{kLargeBlock - 1};
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = start + size + kLargeBlock - (aligned + size);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

WorkArena::~WorkArena() {
    Release();
}

void WorkArena::Release() noexcept {
    for (const auto& [size, block] : blocks_)
        munmap(block, size);
    blocks_.clear();
    held_ = 0;
}

void ReleaseHeldLarge() noexcept {
    if (activeArena != nullptr) activeArena->Release();
}

WorkArena::Scope::Scope(WorkArena& arena) : outer_(activeArena) {
    activeArena = &arena;
}

WorkArena::Scope::~Scope() {
    activeArena = outer_;
}

// The smallest kept block that holds `mapped` bytes, trimmed to them: the block's size is
// always what its user asks for, so that any thread can free it, arena or not. A block more
// than twice as large is left for a larger request.
void* WorkArena::Take(std::size_t mapped) {
    const auto it = blocks_.lower_bound(mapped);
    if (it == blocks_.end() || it->first > 2 * mapped) return nullptr;
    auto* block = static_cast<char*>(it->second);
    const std::size_t size = it->first;
    held_ -= size;
    blocks_.erase(it);
    if (size > mapped) munmap(block + mapped, size - mapped);
    return block;
}

bool WorkArena::Keep(void* block, std::size_t mapped) noexcept {
    if (held_ + mapped > kArenaLimit) return false;
    try {
        blocks_.emplace(mapped, block);
    } catch (const std::bad_alloc&) {
        return false;
    }
    held_ += mapped;
    return true;
}

void* AllocateLarge(std::size_t bytes) {
    if (bytes < kLargeBlock) return ::operator new(bytes);
    const std::size_t size = Mapped(bytes);
    if (size < bytes) throw std::bad_alloc();
    if (activeArena != nullptr) {
        if (void* block = activeArena->Take(size)) return block;
    }
    return Map(size);
}

void FreeLarge(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kLargeBlock) {
        ::operator delete(block);
        return;
    }
    const std::size_t size = Mapped(bytes);
    if (activeArena != nullptr && activeArena->Keep(block, size)) return;
    munmap(block, size);
}

}  // namespace KvxInternal
