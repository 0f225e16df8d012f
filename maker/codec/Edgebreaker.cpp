/*
 * Turns a closed manifold corner table into Edgebreaker symbols and back. CloseBorders caps each
 * border loop with a fan so that the table is closed. Encode then walks each component and records
 * a symbol per triangle, the count of walked triangles per component and the handle events. It
 * also builds the mesh that Decode rebuilds from the same bytes. Decode reads the same head, fills
 * a partner table from the events and reads the context-coded symbols. It glues triangles back to
 * front, then numbers the vertices by swinging round each introduced corner.
 */
#include "maker/codec/Edgebreaker.h"

#include <algorithm>

#include "maker/codec/CornerTable.h"
#include "maker/codec/Rans.h"
#include "maker/codec/Varint.h"

namespace KvxInternal::edgebreaker {

namespace {

// The order fixes the coded values, C as 0 through S as 4, and WriteSymbols and Decode use them
// directly as context indices.
enum Symbol : std::uint8_t { kC, kL, kE, kR, kS, kSymbols };
// The context of a symbol is the symbol before it in its component, or kStartContext first.
constexpr unsigned kStartContext = kSymbols;
// Six contexts: one per previous symbol, plus the start.
constexpr unsigned kContexts = kSymbols + 1;
// Marks an unvisited triangle or an unassigned id in Encode, and a failed walk in Decode's around.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

constexpr auto Next = &CornerTable::Next;
constexpr auto Prev = &CornerTable::Prev;

// An S triangle whose left neighbour was already visited when its turn came: the S at triangle
// `s` is glued by its left edge to corner `role` (1 or 2) of triangle `k`, in decoded order.
struct Event {
    // s and k are decoded triangle indices with k > s: the left neighbour was still unvisited when
    // the S was written, so it was reached later. role picks corner 3k + role.
    std::uint32_t s, k, role;
};

// Counts the symbols per context in a first pass, so the tables written ahead of the stream match
// exactly the symbols that follow. It then codes each symbol with its context's table. symbols
// holds only walked triangles, in component order, and the context restarts for every component,
// as in Decode.
void WriteSymbols(const std::vector<std::uint8_t>& symbols,
                  const LargeVector<std::uint32_t>& counts, std::vector<std::uint8_t>& out) {
    std::uint32_t tally[kContexts][kSymbols] = {};
    std::size_t at = 0;
    for (const std::uint32_t count : counts) {
        unsigned context = kStartContext;
        for (std::uint32_t i = 0; i < count; ++i, ++at) {
            ++tally[context][symbols[at]];
            context = symbols[at];
        }
    }
    rans::Table tables[kContexts];
    rans::WriteTables(&tally[0][0], kContexts, kSymbols, tables, out);
    rans::Encoder e;
    e.Reserve(symbols.size());
    at = 0;
    for (const std::uint32_t count : counts) {
        unsigned context = kStartContext;
        for (std::uint32_t i = 0; i < count; ++i, ++at) {
            e.Put(tables[context], symbols[at]);
            context = symbols[at];
        }
    }
    // The coded stream goes after the tables.
    e.Finish(out);
}

}  // namespace

// Works in two passes: it indexes each open edge by the vertex it leaves, then follows each border
// from edge to edge.
std::size_t CloseBorders(Mesh& mesh) {
    const std::uint32_t corners = static_cast<std::uint32_t>(mesh.vertex.size());
    // The open edge leaving each vertex (one at most in a manifold table): the edge facing
    // corner c runs from the vertex of Next(c) to that of Prev(c).
    LargeVector<std::uint32_t> leaving(mesh.vertices, kNone);
    std::size_t open = 0;
    for (std::uint32_t c = 0; c < corners; ++c)
        if (mesh.opposite[c] == kOpen) {
            leaving[mesh.vertex[Next(c)]] = c;
            ++open;
        }
    // One added triangle per open edge.
    mesh.vertex.reserve(corners + 3 * open);
    mesh.opposite.reserve(corners + 3 * open);
    LargeVector<bool> done(corners, false);
    std::size_t loops = 0;
    LargeVector<std::uint32_t> loop;
    for (std::uint32_t c0 = 0; c0 < corners; ++c0) {
        if (mesh.opposite[c0] != kOpen || done[c0]) continue;
        loop.clear();
        // The next edge starts where this one ends, at the vertex of Prev(c). The walk stops on
        // coming back to a done corner or at a vertex that no open edge leaves (kNone).
        for (std::uint32_t c = c0; c != kNone && !done[c]; c = leaving[mesh.vertex[Prev(c)]]) {
            done[c] = true;
            loop.push_back(c);
        }
        // Centres take ids after all existing vertices, in loop order. mesh.vertices is raised
        // only after the last loop, so each id here comes from the old count.
        const auto centre = static_cast<std::uint32_t>(mesh.vertices + loops++);
        const auto first = static_cast<std::uint32_t>(mesh.vertex.size());
        const auto size = static_cast<std::uint32_t>(loop.size());
        for (std::uint32_t j = 0; j < size; ++j) {
            // Edge a -> b facing loop[j] gets the triangle (b, a, centre).
            const std::uint32_t c = loop[j], q = first + 3 * j;
            mesh.vertex.insert(mesh.vertex.end(),
                               {mesh.vertex[Prev(c)], mesh.vertex[Next(c)], centre});
            // Corner q (vertex b) faces a -> centre, which is the edge faced by corner 1 of
            // triangle j - 1, because the previous loop edge ends at a. Corner q + 1 faces centre
            // -> b and meets corner 0 of triangle j + 1. Example: size 3, j = 0 gives first + 7
            // and first + 3. For a size-1 loop, q and q + 1 face each other.
            mesh.opposite.insert(mesh.opposite.end(), {first + 3 * ((j + size - 1) % size) + 1,
                                                       first + 3 * ((j + 1) % size), c});
            // The centre corner faces b -> a, the reverse of the open edge, which closes it.
            mesh.opposite[c] = q + 2;
        }
    }
    mesh.vertices += loops;
    return loops;
}

// One walk fills tip, newId, the symbols and the events. Next it writes the head, the events and
// the symbols. Last, decodedCorner maps each input corner to its decoded slot, which builds
// Walk.decoded without running Decode.
Walk Encode(const Mesh& mesh, std::vector<std::uint8_t>& out) {
    const std::size_t triangles = mesh.vertex.size() / 3;
    const LargeVector<std::uint32_t>& V = mesh.vertex;
    const LargeVector<std::uint32_t>& O = mesh.opposite;
    Walk walk;
    walk.newId.assign(mesh.vertices, kNone);
    walk.tip.reserve(triangles);
    LargeVector<std::uint32_t> order(triangles, kNone);  // per input triangle: decoded index
    std::vector<std::uint8_t> symbols;
    symbols.reserve(triangles);
    LargeVector<std::uint32_t> counts;
    LargeVector<Event> events;
    LargeVector<std::pair<std::uint32_t, std::uint32_t>> pending;  // left corner, its S
    std::uint32_t nextId = 0;
    const auto visit = [&](std::uint32_t c) {
        // A triangle's decoded index is its position in tip, so an order other than kNone marks it
        // visited.
        order[c / 3] = static_cast<std::uint32_t>(walk.tip.size());
        walk.tip.push_back(c);
    };
    for (std::uint32_t t0 = 0; t0 < triangles; ++t0) {
        if (order[t0] != kNone) continue;
        const std::uint32_t c0 = 3 * t0;
        visit(c0);
        // The start triangle introduces its three ids in the order Decode gives them: tip, Next,
        // Prev.
        for (const std::uint32_t c : {c0, Next(c0), Prev(c0)})
            walk.newId[V[c]] = nextId++;
        std::uint32_t count = 0;
        // The walk enters the first triangle across the edge facing c0. Decode glues the start's
        // corner 0 to the last entry left on its stack.
        for (std::uint32_t c = O[c0];;) {
            // here is the decoded index this triangle is about to get, kept for an S's pending
            // entry.
            const std::uint32_t here = static_cast<std::uint32_t>(walk.tip.size());
            visit(c);
            ++count;
            // c faces the edge just crossed, so only its vertex can be new. A new vertex makes a
            // C, and the walk goes right, across the edge facing Next(c).
            if (walk.newId[V[c]] == kNone) {
                walk.newId[V[c]] = nextId++;
                symbols.push_back(kC);
                c = O[Next(c)];
                continue;
            }
            // Right is the triangle across the edge facing Next(c), left the one across the edge
            // facing Prev(c). The input is closed, so neither opposite is kNone.
            const bool right = order[O[Next(c)] / 3] != kNone;
            const bool left = order[O[Prev(c)] / 3] != kNone;
            if (right && left) {
                symbols.push_back(kE);
                bool resumed = false;
                // Pending left corners are popped newest first. Each one that has been visited by
                // now is a handle and is recorded against its triangle, and the first unvisited
                // one resumes the walk.
                while (!pending.empty() && !resumed) {
                    const auto [corner, s] = pending.back();
                    pending.pop_back();
                    if (order[corner / 3] == kNone) {
                        c = corner;
                        resumed = true;
                    } else {
                        const std::uint32_t k = order[corner / 3];
                        // Role 1 if the corner is Next of k's tip, else 2, matching decoded corner
                        // 3k + role.
                        events.push_back({s, k, corner == Next(walk.tip[k]) ? 1u : 2u});
                    }
                }
                // With nothing pending, the component is finished.
                if (!resumed) break;
            } else if (right) {
                symbols.push_back(kR);
                c = O[Prev(c)];
            } else if (left) {
                symbols.push_back(kL);
                c = O[Next(c)];
            } else {
                symbols.push_back(kS);
                // The left neighbour waits until the right branch ends in an E.
                pending.emplace_back(O[Prev(c)], here);
                c = O[Next(c)];
            }
        }
        // count leaves out the start triangle and is at least one, because the loop visits once
        // before it can break; Decode rejects zero.
        counts.push_back(count);
    }

    PutVarint(out, static_cast<std::uint32_t>(counts.size()));
    for (const std::uint32_t count : counts)
        PutVarint(out, count);
    // Events are pushed in pop order. Sorting them by S index lets the decoder read small
    // increasing deltas, and each S yields at most one event, so no two share s.
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.s < b.s; });
    PutVarint(out, static_cast<std::uint32_t>(events.size()));
    std::uint32_t previous = 0;
    for (const Event& e : events) {
        PutVarint(out, e.s - previous);
        // k - s is positive, so it shares one varint with the role: s = 4, k = 9, role 2 writes
        // 11.
        PutVarint(out, (e.k - e.s) * 2 + (e.role - 1));
        previous = e.s;
    }
    WriteSymbols(symbols, counts, out);

    // The mesh as the decoder rebuilds it.
    LargeVector<std::uint32_t> decodedCorner(mesh.vertex.size());
    for (std::uint32_t i = 0; i < walk.tip.size(); ++i) {
        const std::uint32_t c = walk.tip[i];
        decodedCorner[c] = 3 * i;
        decodedCorner[Next(c)] = 3 * i + 1;
        decodedCorner[Prev(c)] = 3 * i + 2;
    }
    walk.decoded.vertices = nextId;
    walk.decoded.vertex.resize(mesh.vertex.size());
    walk.decoded.opposite.resize(mesh.vertex.size());
    for (std::uint32_t c = 0; c < mesh.vertex.size(); ++c) {
        walk.decoded.vertex[decodedCorner[c]] = walk.newId[V[c]];
        // Opposites go through the same map, so each pair stays mutual.
        walk.decoded.opposite[decodedCorner[c]] = decodedCorner[O[c]];
    }
    return walk;
}

// Repeats Decode's head checks without allocating. Each component is its count plus one start
// triangle, and the total must stay within maxTriangles and keep 3 * total corners below kNone.
bool AnnouncedTriangles(const std::uint8_t* p, const std::uint8_t* end, std::size_t maxTriangles,
                        std::size_t& triangles) {
    std::uint32_t components = 0;
    // Each component's count takes a byte at least.
    if (!GetVarint(p, end, components) || components > maxTriangles ||
        components > static_cast<std::size_t>(end - p))
        return false;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < components; ++i) {
        std::uint32_t count = 0;
        if (!GetVarint(p, end, count) || count == 0) return false;
        total += std::uint64_t{count} + 1;
        if (total > maxTriangles || total > kNone / 3) return false;
    }
    triangles = static_cast<std::size_t>(total);
    return true;
}

bool Decode(const std::uint8_t* p, const std::uint8_t* end, std::size_t maxTriangles, Mesh& out) {
    std::uint32_t components = 0;
    if (!GetVarint(p, end, components) || components > maxTriangles ||
        components > static_cast<std::size_t>(end - p))
        return false;
    LargeVector<std::uint32_t> counts(components);
    std::uint64_t total = 0;
    for (std::uint32_t& count : counts) {
        if (!GetVarint(p, end, count) || count == 0) return false;
        total += std::uint64_t{count} + 1;
        if (total > maxTriangles || total > kNone / 3) return false;
    }
    const std::size_t n = static_cast<std::size_t>(total);
    std::uint32_t eventCount = 0;
    // Each event names a different S triangle, so there are no more events than triangles.
    if (!GetVarint(p, end, eventCount) || eventCount > n) return false;
    LargeVector<std::uint32_t> partner(n, kNone);  // per S triangle: the corner its left edge meets
    LargeVector<bool> claimed(3 * n, false);
    for (std::uint32_t i = 0, s = 0; i < eventCount; ++i) {
        std::uint32_t step = 0, far = 0;
        if (!GetVarint(p, end, step) || !GetVarint(p, end, far)) return false;
        // far / 2 is k - s and must be positive, and far % 2 is role - 1. Example: s = 4, far = 11
        // gives k = 9 and corner 3 * 9 + 2 = 29.
        const std::uint64_t s64 = std::uint64_t{s} + step, k = s64 + far / 2 + 0;
        // After the first event, s must strictly increase, so each S gets one partner at most.
        if ((i > 0 && step == 0) || far / 2 == 0 || k >= n) return false;
        s = static_cast<std::uint32_t>(s64);
        const std::uint32_t corner = static_cast<std::uint32_t>(3 * k + 1 + far % 2);
        // A corner meets one edge only, so a second event naming it is damage.
        if (claimed[corner]) return false;
        claimed[corner] = true;
        partner[s] = corner;
    }

    // Symbols, by component, each after its start triangle.
    rans::Table tables[kContexts];
    std::uint8_t present = 0;
    // present has a bit per context that has a table; reading in a context without one fails.
    if (!rans::ReadTables(p, end, kContexts, kSymbols, tables, present)) return false;
    std::vector<std::uint8_t> symbol(n, kSymbols);  // start triangles keep kSymbols
    rans::Decoder d;
    if (!d.Start(p, static_cast<std::size_t>(end - p))) return false;
    std::size_t at = 0;
    for (const std::uint32_t count : counts) {
        ++at;  // the start triangle
        unsigned context = kStartContext;
        for (std::uint32_t i = 0; i < count; ++i, ++at) {
            if ((present & (1u << context)) == 0) return false;
            // Each symbol becomes the next context, as in WriteSymbols.
            context = symbol[at] = static_cast<std::uint8_t>(d.Get(tables[context]));
        }
    }
    if (!d.Finish()) return false;
    // Events belong on S triangles only. A partner on any other symbol, including a start
    // triangle's kSymbols, is damage.
    for (std::size_t s = 0; s < n; ++s)
        if (partner[s] != kNone && symbol[s] != kS) return false;

    // Backwards, gluing each triangle to what follows it.
    LargeVector<std::uint32_t>& opposite = out.opposite;
    opposite.assign(3 * n, kOpen);
    // A corner glued to itself or an edge glued twice is damage. This keeps opposite an involution
    // without fixed points, which the vertex swing below relies on.
    const auto glue = [&](std::uint32_t a, std::uint32_t b) {
        if (a == b || opposite[a] != kOpen || opposite[b] != kOpen) return false;
        opposite[a] = b;
        opposite[b] = a;
        return true;
    };
    // Around a vertex: from corner y, on across the edges facing step(y), to the open one.
    const auto around = [&](std::uint32_t y, auto step) {
        // At most 3n + 1 steps: damaged input can close a cycle with no open edge, and this
        // returns kNone instead of looping.
        for (std::size_t k = 0; k <= 3 * n; ++k) {
            const std::uint32_t o = opposite[step(y)];
            if (o == kOpen) return step(y);
            y = o;
        }
        return kNone;
    };
    // Holds the tip corners of built triangles whose entry edge, the one facing the tip, is still
    // open and waits for the triangle walked before them.
    LargeVector<std::uint32_t> stack;
    const auto pop = [&](std::uint32_t& x) {
        if (stack.empty()) return false;
        x = stack.back();
        stack.pop_back();
        return true;
    };
    std::size_t base = 0;
    for (const std::uint32_t count : counts) {
        stack.clear();
        // The walked triangles are taken last to first, so each subtree is built before the
        // triangle that entered it.
        for (std::size_t i = base + count; i > base; --i) {
            const auto a = static_cast<std::uint32_t>(3 * i);
            std::uint32_t x = 0, z = 0;
            switch (symbol[i]) {
                case kE:
                    break;
                // A C went right, so its right edge meets the child on top. Its left edge closes
                // the fan round the new tip vertex, found by swinging from that child to the first
                // open edge.
                case kC:
                    if (!pop(x) || !glue(a + 1, x)) return false;
                    z = around(x, Prev);
                    if (z == kNone || !glue(a + 2, z)) return false;
                    break;
                // An L went right; its left edge stays open until an earlier triangle, reached
                // later in this backward pass, glues it.
                case kL:
                    if (!pop(x) || !glue(a + 1, x)) return false;
                    break;
                // An R went left, so only its left edge meets the child.
                case kR:
                    if (!pop(x) || !glue(a + 2, x)) return false;
                    break;
                default:  // kS
                    // The right child is on top, because the left branch comes later in walk order
                    // and was built first. The left edge meets an event's corner, or else the left
                    // branch's entry below it.
                    if (!pop(x) || !glue(a + 1, x)) return false;
                    z = partner[i];
                    if (z == kNone && !pop(z)) return false;
                    if (!glue(a + 2, z)) return false;
            }
            stack.push_back(a);
        }
        const auto s = static_cast<std::uint32_t>(3 * base);
        std::uint32_t x = 0;
        // Exactly one entry must remain, the first walked triangle, entered across the edge facing
        // the start's corner 0.
        if (!pop(x) || !stack.empty() || !glue(s, x)) return false;
        // The start's two other edges close the fans round its shared vertices, swinging from that
        // first triangle each way.
        const std::uint32_t left = around(x, Next);
        if (left == kNone || !glue(s + 2, left)) return false;
        const std::uint32_t right = around(x, Prev);
        if (right == kNone || !glue(s + 1, right)) return false;
        base += count + 1;
    }
    if (std::find(opposite.begin(), opposite.end(), kOpen) != opposite.end()) return false;

    // Vertex ids in walk order: each start triangle's corners, then each C's tip. Every edge is
    // glued now, so swinging from a corner to the next one round its vertex, Next(opposite of
    // Next(c)), is a permutation of the corners, and its cycles are the vertices: the corners
    // that glued edges make share. An id is given to a whole cycle at once; a corner reached
    // again by the walk means a vertex introduced twice, and one never reached a vertex never
    // introduced. Each corner is visited once.
    LargeVector<std::uint32_t>& vertex = out.vertex;
    vertex.assign(3 * n, kNone);
    std::uint32_t next = 0;
    const auto introduce = [&](std::uint32_t c) {
        if (vertex[c] != kNone) return false;
        for (std::uint32_t y = c; vertex[y] == kNone; y = Next(opposite[Next(y)]))
            vertex[y] = next;
        ++next;
        return true;
    };
    base = 0;
    for (const std::uint32_t count : counts) {
        const auto s = static_cast<std::uint32_t>(3 * base);
        // Same order as Encode's ids: the start's corners 0, 1 and 2, then each C's tip in walk
        // order.
        if (!introduce(s) || !introduce(s + 1) || !introduce(s + 2)) return false;
        for (std::size_t i = base + 1; i <= base + count; ++i)
            if (symbol[i] == kC && !introduce(static_cast<std::uint32_t>(3 * i))) return false;
        base += count + 1;
    }
    if (std::find(vertex.begin(), vertex.end(), kNone) != vertex.end()) return false;
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint32_t* v = &out.vertex[3 * t];
        if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) return false;
    }
    out.vertices = next;
    return true;
}

}  // namespace KvxInternal::edgebreaker
