// Test meshes and comparison by content.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "maker/MStlBase.h"

namespace kvxtest {

// A closed box of 12 triangles with side `s`; coloured triangles get distinct colour codes.
inline MStlBase Box(std::int32_t s, bool colored) {
    MStlBase m;
    for (int i = 0; i < 8; ++i)
        m.AddPoint(i & 1 ? s : 0, i & 2 ? s : 0, i & 4 ? s : 0);
    const std::uint32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                       {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    std::uint16_t color = 0x8000;
    for (const auto& f : faces) {
        m.AddTriangle(f[0], f[1], f[2])->color = colored ? color++ : 0;
        m.AddTriangle(f[0], f[2], f[3])->color = colored ? color++ : 0;
    }
    return m;
}

using Tri = std::array<MStlPoint, 3>;

// The smallest of a triangle's three rotations: one form for each cyclic order, also when a
// point repeats ((a, a, c), (a, c, a) and (c, a, a) are one triangle).
inline Tri SmallestRotation(Tri p) {
    Tri least = p;
    for (int k = 0; k < 2; ++k) {
        std::rotate(p.begin(), p.begin() + 1, p.end());
        least = std::min(least, p);
    }
    return least;
}

// The triangles as a sorted list of (smallest rotation, colour): equal for meshes with the same
// oriented triangles and colours, whatever the order of points and triangles.
inline std::vector<std::pair<Tri, std::uint16_t>> Content(const MStlBase& m) {
    std::vector<std::pair<Tri, std::uint16_t>> out;
    for (const MStlTriangle& t : m.Triangles())
        out.emplace_back(SmallestRotation({m.GetPoint(t.points[0]), m.GetPoint(t.points[1]),
                                           m.GetPoint(t.points[2])}),
                         t.color);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kvxtest
