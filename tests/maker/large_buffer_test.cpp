#include "maker/codec/LargeBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace {

using KvxInternal::kLargeBlock;
using KvxInternal::LargeVector;

// Small and large arrays, grown past the threshold and shrunk back, keep their content; large
// blocks start on a 2 MiB boundary.
TEST(LargeBuffer, ArraysOfEverySizeKeepTheirContent) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, kLargeBlock / 4 - 1,
                                kLargeBlock / 4, 3 * kLargeBlock + 5}) {
        SCOPED_TRACE(n);
        LargeVector<std::uint32_t> v(n);
        std::iota(v.begin(), v.end(), 7u);
        if (n * sizeof(std::uint32_t) >= kLargeBlock) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % kLargeBlock, 0u);
        }
        for (int k = 0; k < 1000; ++k)
            v.push_back(static_cast<std::uint32_t>(n + 7 + k));  // grows across blocks
        for (std::size_t i = 0; i < v.size(); ++i)
            ASSERT_EQ(v[i], i + 7);
        v.resize(n / 2);
        v.shrink_to_fit();
        for (std::size_t i = 0; i < v.size(); ++i)
            ASSERT_EQ(v[i], i + 7);
    }
    LargeVector<bool> bits(8 * kLargeBlock + 3, true);
    bits.back() = false;
    EXPECT_TRUE(bits[8 * kLargeBlock]);
    EXPECT_FALSE(bits[8 * kLargeBlock + 2]);
}

TEST(LargeBuffer, ImpossibleSizesThrow) {
    LargeVector<std::uint64_t> v;
    EXPECT_THROW(v.reserve(v.max_size()), std::bad_alloc);
    KvxInternal::LargeAllocator<std::uint64_t> allocator;
    EXPECT_THROW((void)allocator.allocate(std::size_t{1} << 61), std::bad_alloc);
}

}  // namespace

namespace {

// Under an arena, freed large blocks are reused (the pages already touched) and trimmed to what
// is asked, so that they can be freed anywhere; the arena gives them back when it goes.
TEST(LargeBuffer, ArenasReuseFreedBlocks) {
    using KvxInternal::WorkArena;
    WorkArena arena;
    const std::size_t n = 3 * kLargeBlock / sizeof(std::uint32_t);  // three blocks
    const std::uint32_t* first = nullptr;
    {
        const WorkArena::Scope scope(arena);
        {
            LargeVector<std::uint32_t> a(n, 5u);
            first = a.data();
        }
        EXPECT_EQ(arena.Held(), 3 * kLargeBlock);
        // A smaller array takes the same block, trimmed to two blocks; the third goes.
        LargeVector<std::uint32_t> b(2 * kLargeBlock / sizeof(std::uint32_t));
        EXPECT_EQ(b.data(), first);
        EXPECT_EQ(arena.Held(), 0u);
        EXPECT_EQ(b[0], 5u);  // not cleared: made without a value, it is for code that fills it
        std::fill(b.begin(), b.end(), 9u);
    }
    EXPECT_EQ(arena.Held(), 2 * kLargeBlock);
    // Outside the arena's scope nothing is taken from it, and nothing given to it.
    { LargeVector<std::uint32_t> c(n, 1u); }
    EXPECT_EQ(arena.Held(), 2 * kLargeBlock);
    // A block more than twice the size asked is left for larger requests.
    {
        const WorkArena::Scope scope(arena);
        { LargeVector<std::uint8_t> big(8 * kLargeBlock); }
        LargeVector<std::uint8_t> small(kLargeBlock);
        EXPECT_EQ(arena.Held(), 8 * kLargeBlock);  // the two blocks fit: they were taken
    }
}

}  // namespace
