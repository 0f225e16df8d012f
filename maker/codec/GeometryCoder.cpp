/*
 * Codes vertex positions against predictions drawn from the mesh connectivity. Predictor tracks
 * which vertices are known. For a vertex it averages parallelogram guesses from its known
 * triangles; failing that it uses the midpoint of a known edge, a known neighbour, or the last
 * known vertex. The kind of guess and the edge scale choose the context. Encode and Decode visit
 * coded vertices in id order and call Predict then Known for each, so both sides compute identical
 * guesses. Each axis residual is zigzagged and written as a rANS length symbol plus its lower raw
 * bits.
 */
#include "maker/codec/GeometryCoder.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "maker/codec/CornerTable.h"
#include "maker/codec/Rans.h"
#include "maker/codec/Varint.h"

namespace KvxInternal::geometry {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Contexts: parallelogram predictions by edge scale (0..kScales-1), midpoints by edge scale,
// then a known neighbour, then nothing known.
constexpr unsigned kScales = 24;
constexpr unsigned kNeighbourContext = 2 * kScales;
constexpr unsigned kBlindContext = 2 * kScales + 1;
constexpr unsigned kContexts = 2 * kScales + 2;
// Bit lengths of zigzagged 64-bit differences of int32 values: 0..34.
constexpr unsigned kLengths = 35;

constexpr auto Next = &CornerTable::Next;
constexpr auto Prev = &CornerTable::Prev;

// Maps signed to unsigned so that small magnitudes get small codes: 0, -1, 1, -2 become 0, 1, 2,
// 3.
std::uint64_t Zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
// Inverse of Zigzag: 3 gives -2.
std::int64_t Unzigzag(std::uint64_t z) {
    return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
}

// What both sides compute for a vertex from the vertices known so far.
struct Guess {
    // 64-bit, because a + b - w of int32 coordinates can leave the int32 range.
    std::int64_t at[3];
    unsigned context;
};

class Predictor {
public:
    Predictor(const Connectivity& mesh) : mesh_(mesh), known_(mesh.vertices, 0) {
        // The corners of each vertex in increasing order, by a counting sort: start_[v] first
        // counts up to the end of v's range, then down to its start as the corners are placed
        // from the last, so no second cursor array is needed.
        start_.assign(mesh.vertices + 1, 0);
        for (std::size_t c = 0; c < mesh.corners; ++c)
            ++start_[mesh.vertex[c]];
        for (std::size_t v = 1; v <= mesh.vertices; ++v)
            start_[v] += start_[v - 1];
        corners_.resize(mesh.corners);
        // Placing corners from the last keeps each vertex's corners in increasing order and leaves
        // start_[v] at the start of v's range.
        for (std::size_t c = mesh.corners; c-- > 0;)
            corners_[--start_[mesh.vertex[c]]] = static_cast<std::uint32_t>(c);
    }

    // Reads positions only for vertices marked by Known, so the unset entries of the decoder's
    // array never affect a guess.
    Guess Predict(std::uint32_t v, const LargeVector<MStlPoint>& at) const {
        std::int64_t sum[3] = {0, 0, 0};
        std::int64_t count = 0;
        std::uint32_t edgeA = kNone, edgeB = kNone, neighbour = kNone;
        for (std::uint32_t i = start_[v]; i < start_[v + 1]; ++i) {
            const std::uint32_t c = corners_[i];
            const std::uint32_t a = mesh_.vertex[Next(c)], b = mesh_.vertex[Prev(c)];
            const bool knowA = known_[a] != 0, knowB = known_[b] != 0;
            // The first known other vertex of any of v's triangles is the neighbour fallback.
            if (neighbour == kNone) neighbour = knowA ? a : knowB ? b : kNone;
            if (!knowA || !knowB) continue;
            // The first triangle with both other vertices known supplies the scale edge, even when
            // later triangles add the parallelograms.
            if (edgeA == kNone) edgeA = a, edgeB = b;
            const std::uint32_t o = mesh_.opposite[c];
            // A border corner has no opposite and so gives no parallelogram.
            if (o == kNone) continue;
            const std::uint32_t w = mesh_.vertex[o];
            if (!known_[w]) continue;
            // The parallelogram across edge a-b from w guesses v at a + b - w.
            const MStlPoint &pa = at[a], &pb = at[b], &pw = at[w];
            sum[0] += std::int64_t{pa.x} + pb.x - pw.x;
            sum[1] += std::int64_t{pa.y} + pb.y - pw.y;
            sum[2] += std::int64_t{pa.z} + pb.z - pw.z;
            ++count;
        }
        Guess g{};
        if (edgeA != kNone) {
            const MStlPoint &pa = at[edgeA], &pb = at[edgeB];
            const std::uint64_t span =
                std::max({Abs(std::int64_t{pa.x} - pb.x), Abs(std::int64_t{pa.y} - pb.y),
                          Abs(std::int64_t{pa.z} - pb.z)});
            // The bit length of the edge's widest axis span, capped at 23: a span of 5 gives 3,
            // and equal points give 0.
            const unsigned scale =
                std::min<unsigned>(static_cast<unsigned>(std::bit_width(span)), kScales - 1);
            if (count > 0) {
                Average(sum, count, g.at);
                g.context = scale;
            } else {
                g.at[0] = (std::int64_t{pa.x} + pb.x) / 2;
                g.at[1] = (std::int64_t{pa.y} + pb.y) / 2;
                g.at[2] = (std::int64_t{pa.z} + pb.z) / 2;
                g.context = kScales + scale;
            }
        } else if (neighbour != kNone) {
            g.at[0] = at[neighbour].x, g.at[1] = at[neighbour].y, g.at[2] = at[neighbour].z;
            g.context = kNeighbourContext;
        } else {
            // With no vertex known yet, the guess stays at the origin from g{}.
            if (last_ != kNone) g.at[0] = at[last_].x, g.at[1] = at[last_].y, g.at[2] = at[last_].z;
            g.context = kBlindContext;
        }
        return g;
    }

    // Must follow Predict for v, in the same vertex order on both sides, for later guesses to
    // match.
    void Known(std::uint32_t v) {
        known_[v] = 1;
        last_ = v;
    }

private:
    // sum / count per axis, rounded towards zero; the usual counts by a constant divisor,
    // which the compiler turns into a multiply.
    static void Average(const std::int64_t sum[3], std::int64_t count, std::int64_t out[3]) {
        // Rounds towards zero: sums (7, -7, 4) over 2 give (3, -3, 2).
        switch (count) {
            case 1:
                for (int k = 0; k < 3; ++k)
                    out[k] = sum[k];
                return;
            case 2:
                for (int k = 0; k < 3; ++k)
                    out[k] = sum[k] / 2;
                return;
            case 3:
                for (int k = 0; k < 3; ++k)
                    out[k] = sum[k] / 3;
                return;
            case 4:
                for (int k = 0; k < 3; ++k)
                    out[k] = sum[k] / 4;
                return;
            default:
                for (int k = 0; k < 3; ++k)
                    out[k] = sum[k] / count;
        }
    }

    static std::uint64_t Abs(std::int64_t v) {
        return v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
    }

    const Connectivity& mesh_;
    LargeVector<std::uint32_t> start_, corners_;
    // One byte per vertex, set by Known.
    std::vector<std::uint8_t> known_;
    // The latest known vertex, used for the blind guess.
    std::uint32_t last_ = kNone;
};

// The raw bits of z below its leading one, in pieces of at most 16.
void PutRaw(rans::Encoder& e, std::uint64_t z, unsigned length) {
    // The length implies the leading one, so only length - 1 bits follow, lowest piece first.
    // Lengths 0 and 1 write nothing, and z = 13 with length 4 writes 101.
    for (unsigned done = 0; done + 1 < length;) {
        const unsigned bits = std::min(rans::kMaxRawBits, length - 1 - done);
        e.PutBits(static_cast<std::uint32_t>(z >> done), bits);
        done += bits;
    }
}

std::uint64_t GetRaw(rans::Decoder& d, unsigned length) {
    if (length == 0) return 0;
    // Sets the implied leading one, then ORs in the pieces in the order PutRaw wrote them.
    std::uint64_t z = std::uint64_t{1} << (length - 1);
    for (unsigned done = 0; done + 1 < length;) {
        const unsigned bits = std::min(rans::kMaxRawBits, length - 1 - done);
        z |= std::uint64_t{d.GetBits(bits)} << done;
        done += bits;
    }
    return z;
}

}  // namespace

// The tables must come before the stream. It counts lengths per context, writes each used
// context's id and table in increasing order, and then writes the symbols and raw bits.
void EncodeResiduals(const LargeVector<Residual>& residuals, std::vector<std::uint8_t>& out) {
    LargeVector<std::uint32_t> counts(kContexts * kLengths, 0);
    for (const Residual& r : residuals)
        for (const std::uint64_t z : r.z)
            ++counts[r.context * kLengths + static_cast<unsigned>(std::bit_width(z))];
    std::vector<rans::Table> tables(kContexts);
    std::vector<unsigned> present;
    for (unsigned c = 0; c < kContexts; ++c)
        if (std::any_of(counts.begin() + c * kLengths, counts.begin() + (c + 1) * kLengths,
                        [](std::uint32_t n) { return n > 0; }))
            present.push_back(c);
    PutVarint(out, static_cast<std::uint32_t>(present.size()));
    for (const unsigned c : present) {
        // The alphabet ends at the longest length used.
        unsigned used = kLengths;
        // Ends because a present context has a nonzero count. A longest length of 12 gives a
        // 13-symbol alphabet.
        while (counts[c * kLengths + used - 1] == 0)
            --used;
        tables[c] = rans::Table::FromCounts(&counts[c * kLengths], used);
        PutVarint(out, c);
        tables[c].Write(out);
    }
    rans::Encoder e;
    // A length symbol per axis, and mostly one piece of raw bits.
    e.Reserve(6 * residuals.size());
    for (const Residual& r : residuals)
        for (const std::uint64_t z : r.z) {
            const auto length = static_cast<unsigned>(std::bit_width(z));
            e.Put(tables[r.context], length);
            // The raw bits follow their length in the same stream, so the decoder knows how many
            // to read.
            PutRaw(e, z, length);
        }
    e.Finish(out);
}

void Encode(const Connectivity& mesh, const LargeVector<MStlPoint>& positions,
            const LargeVector<bool>& coded, std::vector<std::uint8_t>& out,
            LargeVector<Residual>* handOut) {
    // Nothing is known yet, so the first coded vertex gets the blind context and a zero guess.
    Predictor predictor(mesh);
    LargeVector<Residual> residuals;
    residuals.reserve(static_cast<std::size_t>(std::count(coded.begin(), coded.end(), true)));
    for (std::uint32_t v = 0; v < mesh.vertices; ++v) {
        // Uncoded vertices get no residual and are never marked known, so they never shape a
        // guess.
        if (!coded[v]) continue;
        const Guess g = predictor.Predict(v, positions);
        const MStlPoint& p = positions[v];
        residuals.push_back(
            {{Zigzag(p.x - g.at[0]), Zigzag(p.y - g.at[1]), Zigzag(p.z - g.at[2])}, g.context});
        predictor.Known(v);
    }
    EncodeResiduals(residuals, out);
    if (handOut != nullptr) *handOut = std::move(residuals);
}

bool Decode(const Connectivity& mesh, const LargeVector<bool>& coded, const std::uint8_t* p,
            const std::uint8_t* end, LargeVector<MStlPoint>& positions) {
    std::uint32_t present = 0;
    // At most one table per context.
    if (!GetVarint(p, end, present) || present > kContexts) return false;
    std::vector<rans::Table> tables(kContexts);
    LargeVector<bool> have(kContexts, false);
    for (std::uint32_t i = 0, previous = 0; i < present; ++i) {
        std::uint32_t c = 0;
        // Ids must strictly increase, as EncodeResiduals writes them, so no context is read twice.
        if (!GetVarint(p, end, c) || c >= kContexts || (i > 0 && c <= previous)) return false;
        // A table may code lengths up to 34 only.
        if (!tables[c].Read(p, end) || tables[c].symbols() > kLengths) return false;
        have[c] = true;
        previous = c;
    }
    rans::Decoder d;
    if (!d.Start(p, static_cast<std::size_t>(end - p))) return false;
    // Uncoded vertices stay at zero.
    positions.assign(mesh.vertices, MStlPoint{});
    Predictor predictor(mesh);
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    for (std::uint32_t v = 0; v < mesh.vertices; ++v) {
        if (!coded[v]) continue;
        const Guess g = predictor.Predict(v, positions);
        // A context without a table means the stream does not fit this mesh.
        if (!have[g.context]) return false;
        std::int32_t xyz[3];
        for (int k = 0; k < 3; ++k) {
            const unsigned length = d.Get(tables[g.context]);
            // The guess plus the unzigzagged residual must fit int32 again.
            const std::int64_t value = g.at[k] + Unzigzag(GetRaw(d, length));
            if (value < lo || value > hi) return false;
            xyz[k] = static_cast<std::int32_t>(value);
        }
        positions[v] = MStlPoint{xyz[0], xyz[1], xyz[2]};
        predictor.Known(v);
    }
    return d.Finish();
}

}  // namespace KvxInternal::geometry
