#include "maker/codec/CornerTable.h"

#include <algorithm>
#include <vector>

namespace KvxInternal {

namespace {

// A directed edge of a kept triangle, filed under its smaller end point: the other end, which
// way it runs, and the corner opposite it.
struct EdgeEntry {
    std::uint64_t key;  // larger end << 1 | (runs from the larger end)
    std::uint32_t corner;
    bool operator<(const EdgeEntry& o) const {
        return key != o.key ? key < o.key : corner < o.corner;
    }
};

// Counting sort of `count` items by `bucketOf(i)` (below `buckets`): the start of each bucket
// in the order, and the order.
template <typename BucketOf>
void BucketSort(std::size_t count, std::size_t buckets, BucketOf bucketOf,
                LargeVector<std::uint32_t>& start, LargeVector<std::uint32_t>& order) {
    start.assign(buckets + 1, 0);
    for (std::size_t i = 0; i < count; ++i)
        ++start[bucketOf(i) + 1];
    for (std::size_t b = 0; b < buckets; ++b)
        start[b + 1] += start[b];
    order.resize(count);
    LargeVector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < count; ++i)
        order[fill[bucketOf(i)]++] = static_cast<std::uint32_t>(i);
}

}  // namespace

CornerTable::CornerTable(const std::uint32_t* indices, std::size_t triangles, std::uint32_t points)
    : points(points), used(points, false) {
    vertex.reserve(3 * triangles);
    triangle.reserve(triangles);
    for (std::size_t t = 0; t < triangles; ++t) {
        const std::uint32_t a = indices[3 * t], b = indices[3 * t + 1], c = indices[3 * t + 2];
        if (a == b || b == c || a == c) {
            loose.push_back(static_cast<std::uint32_t>(t));
            continue;
        }
        triangle.push_back(static_cast<std::uint32_t>(t));
        vertex.insert(vertex.end(), {a, b, c});
        used[a] = used[b] = used[c] = true;
    }
    const std::size_t n = vertex.size();
    opposite.assign(n, kBorder);

    // Pairing: the edges of each smaller end point, sorted by the other end and direction. A
    // run of one edge each way is a shared edge; anything else leaves its edges as borders.
    LargeVector<std::uint32_t> start, order;
    const auto lowEnd = [&](std::size_t c) {
        return std::min(vertex[Next(static_cast<std::uint32_t>(c))],
                        vertex[Prev(static_cast<std::uint32_t>(c))]);
    };
    BucketSort(n, points, lowEnd, start, order);
    // One point's edges at a time, so that they are still in cache when sorted and paired.
    std::vector<EdgeEntry> entries;
    for (std::size_t p = 0; p < points; ++p) {
        entries.clear();
        for (std::uint32_t i = start[p]; i < start[p + 1]; ++i) {
            const std::uint32_t c = order[i];
            const std::uint32_t from = vertex[Next(c)], to = vertex[Prev(c)];
            entries.push_back({std::uint64_t{std::max(from, to)} << 1 | (from > to), c});
        }
        const auto first = entries.begin(), last = entries.end();
        std::sort(first, last);
        for (auto run = first; run != last;) {
            auto end = run + 1;
            while (end != last && end->key >> 1 == run->key >> 1)
                ++end;
            if (end - run == 2 && (run->key & 1) == 0 && ((run + 1)->key & 1) == 1) {
                opposite[run->corner] = (run + 1)->corner;
                opposite[(run + 1)->corner] = run->corner;
            }
            run = end;
        }
    }
    std::vector<EdgeEntry>().swap(entries);

    // Fans: around each vertex, the corners reachable by crossing shared edges. The fan of a
    // vertex's first corner keeps the vertex id; each other fan becomes a copy, numbered in the
    // order of (vertex, first corner of the fan).
    const auto forward = [&](std::uint32_t c) {
        const std::uint32_t o = opposite[Prev(c)];
        return o == kBorder ? kBorder : Prev(o);
    };
    const auto backward = [&](std::uint32_t c) {
        const std::uint32_t o = opposite[Next(c)];
        return o == kBorder ? kBorder : Next(o);
    };
    LargeVector<std::uint32_t> firstCorner(points, kBorder);
    for (std::uint32_t c = 0; c < n; ++c)
        if (firstCorner[vertex[c]] == kBorder) firstCorner[vertex[c]] = c;
    LargeVector<bool> seen(n, false);

    // The first fans, several walks at a time: each step of a walk waits for memory, and the
    // walks of different vertices are independent, so their waits overlap. A walk goes forwards
    // round the fan from its first corner and, when it meets a border before coming back (an
    // open fan), backwards from there for the rest; each corner is visited once.
    struct Walk {
        std::uint32_t c0, c;
        bool forwards;
    };
    constexpr int kWalks = 8;
    Walk walks[kWalks];
    std::size_t nextPoint = 0;
    const auto begin = [&](Walk& walk) {
        while (nextPoint < points && firstCorner[nextPoint] == kBorder)
            ++nextPoint;
        if (nextPoint == points) return false;
        const std::uint32_t c0 = firstCorner[nextPoint++];
        seen[c0] = true;
        walk = {c0, c0, true};
        return true;
    };
    int active = 0;
    while (active < kWalks && begin(walks[active]))
        ++active;
    while (active > 0) {
        for (int w = 0; w < active;) {
            Walk& walk = walks[w];
            bool done = false;
            if (walk.forwards) {
                const std::uint32_t c = forward(walk.c);
                if (c == kBorder) {
                    walk.forwards = false;
                    walk.c = walk.c0;
                } else if (c == walk.c0) {
                    done = true;
                } else {
                    walk.c = c;
                    seen[c] = true;
                }
            } else {
                const std::uint32_t c = backward(walk.c);
                if (c == kBorder) {
                    done = true;
                } else {
                    walk.c = c;
                    seen[c] = true;
                }
            }
            if (done && !begin(walk)) {
                walk = walks[--active];
                continue;
            }
            ++w;
        }
    }
    LargeVector<std::uint32_t>().swap(firstCorner);

    // What is left is in further fans: pinched and non-manifold vertices, rare.
    LargeVector<std::uint64_t> further;  // vertex << 32 | corner
    for (std::uint32_t c = 0; c < n; ++c)
        if (!seen[c]) further.push_back(std::uint64_t{vertex[c]} << 32 | c);
    std::sort(further.begin(), further.end());
    LargeVector<std::uint32_t> fan;
    for (const std::uint64_t key : further) {
        const auto c0 = static_cast<std::uint32_t>(key);
        if (seen[c0]) continue;
        fan.assign(1, c0);
        seen[c0] = true;
        std::uint32_t c = c0;
        bool closed = false;
        while ((c = forward(c)) != kBorder) {
            if (c == c0) {
                closed = true;
                break;
            }
            fan.push_back(c);
            seen[c] = true;
        }
        for (c = c0; !closed && (c = backward(c)) != kBorder;) {
            fan.push_back(c);
            seen[c] = true;
        }
        const auto copy = static_cast<std::uint32_t>(points + original.size());
        original.push_back(static_cast<std::uint32_t>(key >> 32));
        for (const std::uint32_t f : fan)
            vertex[f] = copy;
    }
}

}  // namespace KvxInternal
