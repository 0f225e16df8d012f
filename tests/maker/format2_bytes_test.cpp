// Format 2's bytes are fixed: files written today must read tomorrow, and a faster encoder must
// write exactly what the format describes. The digests below are of payloads written before the
// coder was tuned for speed; any change to them is a change of the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "maker/MStlBase.h"
#include "maker/codec/MeshCodec2.h"

#ifndef KVX_SOURCE_DIR
#define KVX_SOURCE_DIR "."
#endif

namespace {

using KvxInternal::codec2::Checksum;

// The sample mesh (a coloured binary STL), its corners welded on a 1 um grid: a real mesh.
MStlBase SampleTorus() {
    std::ifstream in(std::string(KVX_SOURCE_DIR) + "/samples/torus.stl", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    MStlBase mesh;
    std::map<std::array<std::int32_t, 3>, std::uint32_t> welded;
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 80, 4);
    for (std::uint32_t t = 0; t < count; ++t) {
        const char* record = bytes.data() + 84 + 50 * std::size_t{t};
        std::uint32_t corner[3];
        for (int k = 0; k < 3; ++k) {
            std::array<std::int32_t, 3> p;
            for (int c = 0; c < 3; ++c) {
                float v;
                std::memcpy(&v, record + 12 + 12 * k + 4 * c, 4);
                p[c] = static_cast<std::int32_t>(std::lround(v * 1000.0));
            }
            const auto [it, added] = welded.try_emplace(p, 0);
            if (added) it->second = mesh.AddPoint(p[0], p[1], p[2]);
            corner[k] = it->second;
        }
        std::uint16_t attribute;
        std::memcpy(&attribute, record + 48, 2);
        mesh.AddTriangle(corner[0], corner[1], corner[2])->color = attribute;
    }
    return mesh;
}

// A bumpy grid with holes punched in it, coloured in bands.
MStlBase HoledGrid() {
    constexpr int n = 40;
    MStlBase mesh;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            mesh.AddPoint(i * 1000, j * 1000, (i * 7 + j * 3) % 11 * 50);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            if ((i / 5 + j / 7) % 4 == 3 && i % 5 != 0) continue;  // holes
            const auto a = static_cast<std::uint32_t>(i * (n + 1) + j), b = a + 1, c = a + n + 1,
                       d = c + 1;
            mesh.AddTriangle(a, c, b)->color = static_cast<std::uint16_t>(0x8000 | (i / 4));
            mesh.AddTriangle(b, c, d)->color = static_cast<std::uint16_t>(0x8000 | (j / 4));
        }
    return mesh;
}

// Non-manifold and degenerate: fans around one point, an edge shared by four triangles,
// duplicates, a triangle repeated with both orientations, degenerate and isolated triangles and
// points no triangle uses.
MStlBase NonManifold() {
    MStlBase mesh;
    const auto centre = mesh.AddPoint(0, 0, 0);
    for (int i = 0; i < 24; ++i)
        mesh.AddPoint(static_cast<std::int32_t>(std::lround(1000 * std::cos(i * 0.2618))),
                      static_cast<std::int32_t>(std::lround(1000 * std::sin(i * 0.2618))),
                      (i % 3) * 100);
    for (std::uint32_t i = 0; i < 24; ++i)
        mesh.AddTriangle(centre, 1 + i, 1 + (i + 1) % 24);
    const auto top = mesh.AddPoint(0, 0, 900), bottom = mesh.AddPoint(0, 0, -900);
    for (const auto apex : {top, bottom, mesh.AddPoint(500, 500, 0), mesh.AddPoint(-500, 0, 300)})
        mesh.AddTriangle(1, 2, apex);
    mesh.AddTriangle(3, 4, 5);
    mesh.AddTriangle(3, 4, 5);
    mesh.AddTriangle(5, 4, 3);
    mesh.AddTriangle(6, 6, 7);
    mesh.AddTriangle(8, 8, 8);
    mesh.AddPoint(77, 88, 99);  // unused
    const auto a = mesh.AddPoint(5000, 5000, 5000), b = mesh.AddPoint(6000, 5000, 5000),
               c = mesh.AddPoint(5000, 6000, 5000);
    mesh.AddTriangle(a, b, c)->color = 0x7C00;  // a code without the valid bit
    return mesh;
}

// Points at the ends of the 32-bit range: predictions overflow and wrap.
MStlBase Extremes() {
    constexpr std::int32_t lo = INT32_MIN, hi = INT32_MAX;
    MStlBase mesh;
    const std::int32_t values[] = {lo, lo + 1, -1, 0, 1, hi - 1, hi};
    for (const std::int32_t x : values)
        for (const std::int32_t y : values)
            mesh.AddPoint(x, y, x ^ y);
    for (std::uint32_t i = 0; i + 1 < 7; ++i)
        for (std::uint32_t j = 0; j + 1 < 7; ++j) {
            const std::uint32_t p = i * 7 + j;
            mesh.AddTriangle(p, p + 7, p + 1);
            mesh.AddTriangle(p + 1, p + 7, p + 8);
        }
    return mesh;
}

// The triangles as sorted (corners from the smallest, colour) records.
std::vector<std::array<std::int64_t, 10>> Soup(const MStlBase& m) {
    std::vector<std::array<std::int64_t, 10>> out;
    for (const MStlTriangle& t : m.Triangles()) {
        std::array<MStlPoint, 3> p = {m.GetPoint(t.points[0]), m.GetPoint(t.points[1]),
                                      m.GetPoint(t.points[2])};
        std::rotate(p.begin(), std::min_element(p.begin(), p.end()), p.end());
        out.push_back(
            {p[0].x, p[0].y, p[0].z, p[1].x, p[1].y, p[1].z, p[2].x, p[2].y, p[2].z, t.color});
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Format2Bytes, PayloadsAreUnchanged) {
    struct Case {
        const char* what;
        MStlBase mesh;
        std::size_t size;
        std::uint64_t digest;
    };
    Case cases[] = {
        {"sample torus", SampleTorus(), 6406, 0x4fa97e6658f34b6cull},
        {"holed grid", HoledGrid(), 8481, 0x9c0737d179bc926aull},
        {"non-manifold", NonManifold(), 335, 0xea7545def9495d56ull},
        {"int32 extremes", Extremes(), 501, 0x788418e3938ed295ull},
    };
    const auto noLimit = [](std::uint64_t, std::uint64_t) { return true; };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> body;
        KvxInternal::codec2::Encode(c.mesh, body);
        EXPECT_EQ(body.size(), c.size);
        EXPECT_EQ(Checksum(body.data(), body.size()), c.digest);
        // And they decode to the mesh, triangle for triangle (as multisets of rotated corners).
        MStlBase back;
        ASSERT_TRUE(
            KvxInternal::codec2::Decode(body.data(), body.data() + body.size(), back, noLimit));
        EXPECT_EQ(back.NumberOfPoints(), c.mesh.NumberOfPoints());
        EXPECT_EQ(Soup(back), Soup(c.mesh));
    }
}

}  // namespace
