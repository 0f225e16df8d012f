/*
 * Three entropy coders for the same point residuals, each with an Encode that turns them into
 * bytes and a Decode that rebuilds their zigzagged values and compares them with the residuals it
 * is given. Decode walks the expected residuals in the order Encode wrote them, so it takes each
 * value's count and context from them. The zstd coders share a frame layout of two little-endian
 * 32-bit sizes followed by one zstd frame. The rANS coder uses the library's tables and decoder.
 */
#include "EntropyStage.h"

#include <zstd.h>

#include <bit>
#include <cstring>

#include "maker/codec/Rans.h"
#include "maker/codec/Varint.h"

namespace kvxbench {

namespace {

using KvxInternal::GetVarint;

// Every frame PutFrame writes uses this level.
constexpr int kZstdLevel = 19;

// One more than the highest context id, or 0 when there are no residuals; contexts 0 and 3 give 4.
unsigned Contexts(const Residuals& residuals) {
    unsigned n = 0;
    for (const auto& r : residuals)
        n = std::max(n, r.context + 1);
    return n;
}

// The number of significant bits, or 0 for zero; 5 (101) gives 3. The leading one is implied by
// the length, so only length - 1 raw bits follow it.
unsigned Length(std::uint64_t z) {
    return static_cast<unsigned>(std::bit_width(z));
}

void PutU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads little-endian and moves p only on success; fails when fewer than 4 bytes remain.
bool GetU32(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& v) {
    if (end - p < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t{*p++} << (8 * i);
    return true;
}

// Writes the unpacked size, then the packed size, then the zstd frame itself.
void PutFrame(Bytes& out, const Bytes& content) {
    Bytes frame(ZSTD_compressBound(content.size()));
    frame.resize(
        ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), kZstdLevel));
    PutU32(out, static_cast<std::uint32_t>(content.size()));
    PutU32(out, static_cast<std::uint32_t>(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
}

// Fails on short input or when the decompressed size is not the recorded one; p moves past the
// frame once both sizes have been read.
bool GetFrame(const std::uint8_t*& p, const std::uint8_t* end, Bytes& content) {
    std::uint32_t size = 0, packed = 0;
    if (!GetU32(p, end, size) || !GetU32(p, end, packed) || end - p < packed) return false;
    content.resize(size);
    const std::size_t got = ZSTD_decompress(content.data(), size, p, packed);
    p += packed;
    return !ZSTD_isError(got) && got == size;
}

}  // namespace

Bytes Rans::Encode(const Residuals& residuals) {
    Bytes out;
    KvxInternal::geometry::EncodeResiduals(residuals, out);
    return out;
}

bool Rans::Decode(const Bytes& bytes, const Residuals& expected) {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    // The layout of the point block: the tables of the contexts used, each after its id.
    std::uint32_t present = 0;
    if (!GetVarint(p, end, present)) return false;
    // The point block names only the contexts it uses, so tables are sized by the contexts in
    // expected and any id beyond them fails.
    std::vector<KvxInternal::rans::Table> tables(Contexts(expected));
    for (std::uint32_t i = 0; i < present; ++i) {
        std::uint32_t c = 0;
        if (!GetVarint(p, end, c) || c >= tables.size() || !tables[c].Read(p, end)) return false;
    }
    KvxInternal::rans::Decoder d;
    if (!d.Start(p, static_cast<std::size_t>(end - p))) return false;
    bool same = true;
    for (const auto& r : expected)
        for (const std::uint64_t want : r.z) {
            const unsigned length = d.Get(tables[r.context]);
            // The length symbol sets the implied leading one; length 3 starts z at 4 and then
            // reads 2 raw bits.
            std::uint64_t z = length == 0 ? 0 : std::uint64_t{1} << (length - 1);
            for (unsigned done = 0; done + 1 < length;) {
                const unsigned bits = std::min(KvxInternal::rans::kMaxRawBits, length - 1 - done);
                // Raw bits come low first, at most kMaxRawBits per read.
                z |= std::uint64_t{d.GetBits(bits)} << done;
                done += bits;
            }
            same &= z == want;
        }
    // Finish is checked even when values differ, so a truncated or overlong stream also fails.
    return d.Finish() && same;
}

Bytes ZstdSplit::Encode(const Residuals& residuals) {
    const unsigned contexts = Contexts(residuals);
    std::vector<Bytes> symbols(contexts);
    Bytes raw;
    std::uint64_t pending = 0;
    unsigned filled = 0;
    // Length bytes go to their context's stream. The raw bits of every value go into one shared
    // stream, packed low first and 16 at a time, so pending holds under 24 bits before it is
    // flushed.
    for (const auto& r : residuals)
        for (const std::uint64_t z : r.z) {
            const unsigned length = Length(z);
            symbols[r.context].push_back(static_cast<std::uint8_t>(length));
            for (unsigned done = 0; done + 1 < length;) {
                const unsigned bits = std::min(16u, length - 1 - done);
                // z = 13 (1101) has length 4 and adds its 3 raw bits, 101, at bit `filled`.
                pending |= ((z >> done) & ((std::uint64_t{1} << bits) - 1)) << filled;
                filled += bits;
                done += bits;
                while (filled >= 8) {
                    raw.push_back(static_cast<std::uint8_t>(pending));
                    pending >>= 8;
                    filled -= 8;
                }
            }
        }
    // The last partial byte is written with zero high bits.
    if (filled > 0) raw.push_back(static_cast<std::uint8_t>(pending));
    Bytes out;
    PutU32(out, contexts);
    for (const Bytes& s : symbols)
        PutFrame(out, s);
    PutFrame(out, raw);
    return out;
}

bool ZstdSplit::Decode(const Bytes& bytes, const Residuals& expected) {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    std::uint32_t contexts = 0;
    if (!GetU32(p, end, contexts) || contexts > 256) return false;
    std::vector<Bytes> symbols(contexts);
    Bytes raw;
    for (Bytes& s : symbols)
        if (!GetFrame(p, end, s)) return false;
    if (!GetFrame(p, end, raw)) return false;
    std::vector<std::size_t> next(contexts, 0);
    std::size_t rawAt = 0;
    std::uint64_t pending = 0;
    unsigned filled = 0;
    bool same = true;
    for (const auto& r : expected)
        for (const std::uint64_t want : r.z) {
            if (r.context >= contexts || next[r.context] >= symbols[r.context].size()) return false;
            const unsigned length = symbols[r.context][next[r.context]++];
            std::uint64_t z = length == 0 ? 0 : std::uint64_t{1} << (length - 1);
            const unsigned bits = length == 0 ? 0 : length - 1;
            // Bytes are pulled in until enough bits are buffered for this value.
            while (filled < bits) {
                if (rawAt >= raw.size()) return false;
                pending |= std::uint64_t{raw[rawAt++]} << filled;
                filled += 8;
            }
            if (bits > 0) {
                z |= pending & ((std::uint64_t{1} << bits) - 1);
                // Shifting a 64-bit value by 64 is undefined, so that case clears pending instead.
                pending = bits == 64 ? 0 : pending >> bits;
                filled -= bits;
            }
            same &= z == want;
        }
    return same;
}

Bytes ZstdVarint::Encode(const Residuals& residuals) {
    Bytes varints;
    for (const auto& r : residuals)
        for (std::uint64_t z : r.z) {
            // LEB128, seven bits at a time, low first, with the high bit marking that more bytes
            // follow; 300 gives 0xAC 0x02.
            while (z >= 0x80) {
                varints.push_back(static_cast<std::uint8_t>(z | 0x80));
                z >>= 7;
            }
            varints.push_back(static_cast<std::uint8_t>(z));
        }
    Bytes out;
    PutFrame(out, varints);
    return out;
}

bool ZstdVarint::Decode(const Bytes& bytes, const Residuals& expected) {
    const std::uint8_t* p = bytes.data();
    Bytes varints;
    if (!GetFrame(p, p + bytes.size(), varints)) return false;
    const std::uint8_t* q = varints.data();
    const std::uint8_t* const end = q + varints.size();
    bool same = true;
    for (const auto& r : expected)
        for (const std::uint64_t want : r.z) {
            std::uint64_t z = 0;
            for (unsigned shift = 0;; shift += 7) {
                // Fails at the end of the data or on an eleventh byte of one value.
                if (q == end || shift > 63) return false;
                const std::uint8_t byte = *q++;
                z |= std::uint64_t{byte & 0x7Fu} << shift;
                if (!(byte & 0x80)) break;
            }
            same &= z == want;
        }
    // Bytes left over after the last expected value also fail.
    return same && q == end;
}

}  // namespace kvxbench
