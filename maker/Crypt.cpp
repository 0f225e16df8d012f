/*
 * Builds four keyed byte permutations from a 32-bit key and applies them in place. The table for
 * each byte is chosen by its position modulo 4. Decryption inverts each table once, and each piece
 * gives its starting offset so the lanes line up with encryption. Keys come from strings by
 * hashing, and from other keys by a fixed remix.
 */
#include "maker/Crypt.h"

#include <array>
#include <utility>

namespace {

using Table = std::array<std::array<unsigned char, 256>, 4>;

// Final mix of MurmurHash3: every input bit affects every output bit.
std::uint32_t Mix(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

// Four keyed permutations of the byte values (Fisher-Yates driven by a keyed xorshift).
Table MakeTables(std::uint32_t key) {
    Table t;
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
        // Each lane is seeded from the key mixed with a different multiple of the constant. The `|
        // 1` keeps the xorshift state non-zero, because a zero state would stay zero for every
        // step.
        std::uint32_t state = Mix(key ^ (0x9E3779B9u * (lane + 1))) | 1u;
        auto& p = t[lane];
        for (int i = 0; i < 256; ++i)
            p[i] = static_cast<unsigned char>(i);
        for (int i = 255; i > 0; --i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // Swaps slot i with a slot in [0, i]. At i = 255 the modulus is 256, so any slot can
            // be picked. Each step is a swap, so p stays a permutation.
            std::swap(p[i], p[Mix(state) % static_cast<std::uint32_t>(i + 1)]);
        }
    }
    return t;
}

void Apply(unsigned char* data, std::size_t length, const Table& t) {
    for (std::size_t i = 0; i < length; ++i)
        data[i] = t[i & 3][data[i]];
}

}  // namespace

void Encrypt(unsigned char* data, std::size_t length, std::uint32_t key) {
    Apply(data, length, MakeTables(key));
}

Decryptor::Decryptor(std::uint32_t key) {
    // Inverting is possible because each forward lane is a permutation: if it maps 7 to 200, the
    // inverse maps 200 back to 7.
    const Table forward = MakeTables(key);
    for (int lane = 0; lane < 4; ++lane)
        for (int v = 0; v < 256; ++v)
            inverse_[lane][forward[lane][v]] = static_cast<unsigned char>(v);
}

void Decryptor::Apply(unsigned char* data, std::size_t length, std::uint64_t offset) const {
    for (std::size_t i = 0; i < length; ++i)
        data[i] = inverse_[(offset + i) & 3][data[i]];
}

void Decrypt(unsigned char* data, std::size_t length, std::uint32_t key) {
    Decryptor(key).Apply(data, length, 0);
}

std::uint32_t StringToULong(std::string_view text) {
    std::uint32_t h = 0x811C9DC5u;  // FNV-1a, then a full mix
    for (unsigned char c : text)
        h = (h ^ c) * 0x01000193u;
    return Mix(h ^ static_cast<std::uint32_t>(text.size()));
}

std::uint32_t RemixKey(std::uint32_t key) {
    return Mix(key + 0x9E3779B9u);
}
