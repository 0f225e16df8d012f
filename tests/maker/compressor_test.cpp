#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <tuple>

#include <zstd.h>

#include "maker/MFile.h"
#include "maker/MStlCompressor.h"
#include "maker/ReadBudget.h"
#include "maker/codec/MeshCodec2.h"
#include "maker/codec/Varint.h"
#include "support/Limits.h"
#include "support/Meshes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using KvxInternal::GetVarint;
using KvxInternal::PutVarint;

// A mesh as content: its points (a multiset) and its triangles as (coordinates rotated to start
// at the smallest point, colour), which keeps each triangle's orientation.
struct Content {
    std::vector<MStlPoint> points;
    std::vector<std::tuple<MStlPoint, MStlPoint, MStlPoint, std::uint16_t>> triangles;
    friend bool operator==(const Content&, const Content&) = default;
};

Content Of(const MStlBase& mesh) {
    Content c;
    c.points.assign(mesh.Points().begin(), mesh.Points().end());
    std::sort(c.points.begin(), c.points.end());
    for (const MStlTriangle& t : mesh.Triangles()) {
        const kvxtest::Tri least = kvxtest::SmallestRotation(
            {mesh.GetPoint(t.points[0]), mesh.GetPoint(t.points[1]), mesh.GetPoint(t.points[2])});
        c.triangles.emplace_back(least[0], least[1], least[2], t.color);
    }
    std::sort(c.triangles.begin(), c.triangles.end(), [](const auto& a, const auto& b) {
        auto key = [](const auto& x) {
            const auto& [p, q, r, col] = x;
            return std::make_tuple(p.x, p.y, p.z, q.x, q.y, q.z, r.x, r.y, r.z, col);
        };
        return key(a) < key(b);
    });
    return c;
}

Bytes Encode(MStlBase& mesh, std::uint8_t version = MStlCompressor::kFormatVersion,
             std::uint64_t* readCost = nullptr) {
    MFileMemory file;
    file.OPEN_WRITE(0, nullptr);
    MStlCompressor compressor;
    compressor.SetFormatVersion(version);
    compressor.SetDataPointer(&mesh);
    compressor.SetFile(&file);
    EXPECT_TRUE(compressor.Operate(nullptr));
    if (readCost != nullptr) *readCost = compressor.ReadCost();
    return Bytes(file.GET_BUFFER(), file.GET_BUFFER() + file.SIZE());
}

// Decodes `bytes` followed by a trailer, and checks the file stands just after the payload.
// With `checkOnly`, the decode only proves the payload sound and must leave the mesh empty;
// `triangles` receives the count it found.
bool Decode(const Bytes& bytes, MStlBase& mesh, bool checkOnly = false,
            std::uint64_t* triangles = nullptr) {
    Bytes withTrailer = bytes;
    withTrailer.push_back(0xEE);
    MFileMemory file;
    file.OPEN_READ(withTrailer.data(), withTrailer.size());
    MStlCompressor compressor;
    compressor.SetDataPointer(&mesh);
    compressor.SetFile(&file);
    compressor.SetCheckOnly(checkOnly);
    const bool ok = compressor.Operate(nullptr);
    if (ok) {
        EXPECT_EQ(file.TELL(), static_cast<std::int64_t>(bytes.size()));
    }
    if (checkOnly) {
        EXPECT_EQ(mesh.NumberOfPoints() + mesh.NumberOfTriangles(), 0u);
    }
    if (triangles != nullptr) *triangles = compressor.DecodedTriangles();
    return ok;
}

std::array<std::int32_t, 6> Box(const MStlBase& m) {
    return {m.GetXMin(), m.GetYMin(), m.GetZMin(), m.GetXMax(), m.GetYMax(), m.GetZMax()};
}

MStlBase Grid(int n, bool colored) {
    MStlBase mesh;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            mesh.AddPoint(i * 1000, j * 1000, (i * j) % 7);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const auto a = static_cast<std::uint32_t>(i * (n + 1) + j), b = a + 1, c = a + n + 1,
                       d = c + 1;
            mesh.AddTriangle(a, c, b)->color =
                colored ? static_cast<std::uint16_t>(0x8000 | (i % 32)) : 0;
            mesh.AddTriangle(b, c, d);
        }
    return mesh;
}

TEST(MStlCompressor, RoundTripsByContent) {
    std::vector<std::pair<const char*, MStlBase>> cases;
    cases.emplace_back("empty", MStlBase());
    {
        MStlBase m;
        m.AddTriangle(m.AddPoint(1, 2, 3), m.AddPoint(4, 5, 6), m.AddPoint(7, 8, 10));
        cases.emplace_back("one triangle", m);
    }
    {
        MStlBase m;  // two points at the same place, both used; an unused point; extremes
        const auto a = m.AddPoint(0, 0, 0), b = m.AddPoint(0, 0, 0),
                   c = m.AddPoint(INT_MAX, INT_MIN, 5);
        m.AddPoint(-7, -7, -7);
        m.AddTriangle(a, c, b);
        m.AddTriangle(a, a, c);  // degenerate
        m.AddTriangle(a, b, b);
        cases.emplace_back("duplicates, degenerate, unused", m);
    }
    {
        MStlBase m;  // more degenerate triangles than the walk has, closing ones included
        const auto a = m.AddPoint(0, 0, 0), b = m.AddPoint(5, 0, 0), c = m.AddPoint(0, 5, 0);
        m.AddTriangle(a, b, c);
        for (int i = 0; i < 20; ++i)
            m.AddTriangle(i % 2 ? a : b, i % 2 ? a : b, c);
        cases.emplace_back("mostly degenerate", m);
    }
    {
        MStlBase m;  // three triangles on one edge, two of them equal but coloured differently
        const auto a = m.AddPoint(0, 0, 0), b = m.AddPoint(9, 0, 0), c = m.AddPoint(0, 9, 0),
                   d = m.AddPoint(0, 0, 9);
        m.AddTriangle(a, b, c)->color = 0x8001;
        m.AddTriangle(a, b, d)->color = 0x8002;
        m.AddTriangle(b, a, c);
        m.AddTriangle(a, b, d)->color = 0x8003;
        cases.emplace_back("non-manifold, coloured duplicates", m);
    }
    cases.emplace_back("grid, coloured", Grid(20, true));
    cases.emplace_back("more than 65536 points", Grid(256, false));
    {
        MStlBase m;  // random points: a frame larger than one read of the decoder
        std::mt19937 random(7);
        for (int i = 0; i < 30000; ++i)
            m.AddPoint(static_cast<std::int32_t>(random()), static_cast<std::int32_t>(random()),
                       static_cast<std::int32_t>(random()));
        for (int i = 0; i < 30000; ++i)
            m.AddTriangle(random() % 30000, random() % 30000, random() % 30000);
        cases.emplace_back("incompressible", m);
    }
    {
        MStlBase m;  // a fan: one point in every triangle, each with its own colour
        const auto centre = m.AddPoint(0, 0, 0);
        constexpr std::uint32_t kFan = 50000;
        for (std::uint32_t i = 0; i < kFan; ++i)
            m.AddPoint(static_cast<std::int32_t>(i), static_cast<std::int32_t>(i % 1000), 1);
        for (std::uint32_t i = 0; i < kFan; ++i)
            m.AddTriangle(centre, 1 + i, 1 + (i + 1) % kFan)->color =
                static_cast<std::uint16_t>(0x8000 | (i & 0x7FFF));
        cases.emplace_back("fan", m);
    }
    {
        MStlBase m = Grid(3, false);  // 18 triangles, each 2,000 times with varied colours
        const std::vector<MStlTriangle> once(m.Triangles().begin(), m.Triangles().end());
        for (std::uint32_t copy = 1; copy < 2000; ++copy)
            for (const MStlTriangle& t : once)
                m.AddTriangle(t.points[0], t.points[1], t.points[2])->color =
                    static_cast<std::uint16_t>(copy % 3 == 0 ? 0 : 0x8000 | copy % 7);
        cases.emplace_back("many equal triangles", m);
    }
    for (auto& [what, mesh] : cases) {
        std::map<int, Bytes> written;
        for (const std::uint8_t version : {1, 2, int{MStlCompressor::kAutomatic}}) {
            SCOPED_TRACE(::testing::Message() << what << ", format " << int(version));
            const Bytes& bytes = written[version] = Encode(mesh, version);
            if (version == MStlCompressor::kAutomatic) {
                // Exactly one format's payload, never larger than format 2's.
                ASSERT_TRUE(bytes[0] == 1 || bytes[0] == 2);
                EXPECT_EQ(bytes, written[bytes[0]]);
                EXPECT_LE(bytes.size(), written[2].size());
            } else {
                EXPECT_EQ(bytes[0], version);
            }
            if (std::string(what) == "incompressible") {
                EXPECT_GT(bytes.size(), 300000u);
            }
            MStlBase back;
            back.AddPoint(5, 5, 5);  // replaced by the decoded mesh
            ASSERT_TRUE(Decode(bytes, back));
            EXPECT_TRUE(Of(back) == Of(mesh));
            // The box of all points, as decoded, without asking for it.
            MStlBase expected = mesh;
            expected.UpdateExtremes(true);
            EXPECT_EQ(Box(back), Box(expected));
            for (const MStlTriangle& t : back.Triangles()) {
                MStlTriangle recomputed = t;
                recomputed.CalculateNormal(back);
                ASSERT_TRUE(std::equal(t.normal, t.normal + 3, recomputed.normal));
            }
            // A check passes and finds the triangles, leaving the mesh empty.
            std::uint64_t triangles = 0;
            MStlBase checked;
            EXPECT_TRUE(Decode(bytes, checked, true, &triangles));
            EXPECT_EQ(triangles, mesh.NumberOfTriangles());
        }
    }
}

// `parts` equal parts (a closed tube of 2 x rings x sectors triangles with bumpy points), each
// moved somewhere else: the repeats that version 1's zstd frame finds and version 2 does not.
MStlBase Parts(int parts, int rings, int sectors) {
    MStlBase mesh;
    std::mt19937 random(7);
    std::vector<MStlPoint> shape;
    for (int r = 0; r <= rings; ++r)
        for (int s = 0; s < sectors; ++s) {
            const double a = 2 * std::numbers::pi * s / sectors;
            const double radius = 400 + random() % 40;
            shape.push_back({static_cast<std::int32_t>(std::lround(radius * std::cos(a))),
                             static_cast<std::int32_t>(std::lround(radius * std::sin(a))),
                             static_cast<std::int32_t>(r * 90 + random() % 9)});
        }
    for (int k = 0; k < parts; ++k) {
        const std::uint32_t base = static_cast<std::uint32_t>(mesh.NumberOfPoints());
        for (const MStlPoint& p : shape)
            mesh.AddPoint(p.x + (k % 20) * 3001 + k * 7, p.y + (k / 20) * 2999, p.z + k * 13);
        for (int r = 0; r < rings; ++r)
            for (int s = 0; s < sectors; ++s) {
                const auto at = [&](int rr, int ss) {
                    return base + static_cast<std::uint32_t>(rr * sectors + (ss % sectors));
                };
                mesh.AddTriangle(at(r, s), at(r + 1, s), at(r, s + 1));
                mesh.AddTriangle(at(r, s + 1), at(r + 1, s), at(r + 1, s + 1));
            }
    }
    return mesh;
}
// Larger meshes try format 1 only where format 2 does poorly or a sample says format 1 may be
// smaller, and never take a format-1 payload that charges readers more than the budget grants
// its bytes (it could make the file unreadable).
TEST(MStlCompressor, AutomaticFormatForLargeMeshes) {
    constexpr std::uint32_t kMany = MStlCompressor::kBothFormatsBelow + 1000;
    MStlBase fan;  // format 2 spends several bytes per triangle; format 1 a fraction of one
    const auto centre = fan.AddPoint(0, 0, 0);
    for (std::uint32_t i = 0; i < kMany; ++i) {
        const double a = 2 * std::numbers::pi * i / kMany;
        fan.AddPoint(static_cast<std::int32_t>(std::lround(kMany / 2.0 * std::cos(a))),
                     static_cast<std::int32_t>(std::lround(kMany / 2.0 * std::sin(a))),
                     static_cast<std::int32_t>(i % 64));
    }
    for (std::uint32_t i = 0; i < kMany; ++i)
        fan.AddTriangle(centre, 1 + i, 1 + (i + 1) % kMany);
    MStlBase repeated;  // format 1 is tiny but would charge far more than 1024 x its bytes
    repeated.AddTriangle(repeated.AddPoint(0, 0, 0), repeated.AddPoint(5, 0, 0),
                         repeated.AddPoint(0, 5, 0));
    for (std::uint32_t i = 1; i < kMany; ++i)
        repeated.AddTriangle(0, 1, 2);
    struct Case {
        const char* what;
        MStlBase* mesh;
        std::uint8_t expected;
    };
    // An ordinary scan-like surface, where format 2 is far smaller: the grid's points on smooth
    // bumps, with a little noise.
    MStlBase bumpy;
    {
        const MStlBase grid = Grid(258, false);
        std::mt19937 random(3);
        std::vector<MStlPoint> points(grid.Points().begin(), grid.Points().end());
        for (MStlPoint& p : points)
            p.z = static_cast<std::int32_t>(
                      std::lround(3000 * std::sin(p.x / 9000.0) * std::cos(p.y / 7000.0))) +
                  static_cast<std::int32_t>(random() % 5);
        bumpy.SetPoints(std::move(points));
        std::vector<std::uint32_t> indices;
        for (const MStlTriangle& t : grid.Triangles())
            indices.insert(indices.end(), t.points, t.points + 3);
        ASSERT_TRUE(bumpy.SetTriangles(indices));
    }
    MStlBase parts = Parts(280, 12, 20);  // 134,400 triangles, more than 10x smaller in format 1
    for (const Case& c : {Case{"bumpy", &bumpy, 2}, Case{"fan", &fan, 1},
                          Case{"repeated", &repeated, 2}, Case{"parts", &parts, 1}}) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.mesh->NumberOfTriangles(), MStlCompressor::kBothFormatsBelow);
        std::uint64_t cost = 0;
        const Bytes bytes = Encode(*c.mesh, MStlCompressor::kAutomatic, &cost);
        EXPECT_EQ(bytes[0], c.expected);
        EXPECT_LE(cost, MReadBudget::kPerFileByte * bytes.size());
        // What was written is one of the two versions, the smaller where the budget allows.
        const Bytes chosen = Encode(*c.mesh, c.expected);
        EXPECT_EQ(bytes, chosen);
        if (c.expected == 1) {
            EXPECT_LT(bytes.size(), Encode(*c.mesh, 2).size());
        }
        // Version 1 was tried for the meshes that got it, and only after a sample said so for
        // the bumpy one (its version 2 is far below 3.5 bytes a triangle).
        const std::size_t format2 = Encode(*c.mesh, 2).size();
        EXPECT_EQ(MStlCompressor::Format1MayWin(*c.mesh, format2), c.mesh != &bumpy);
        MStlBase back;
        ASSERT_TRUE(Decode(bytes, back));
        EXPECT_TRUE(Of(back) == Of(*c.mesh));
    }
    // The repeated mesh is the case the budget rule decides.
    std::uint64_t cost1 = 0;
    const Bytes format1 = Encode(repeated, 1, &cost1);
    EXPECT_LT(format1.size(), 1000u);
    EXPECT_GT(cost1, MReadBudget::kPerFileByte * format1.size());

    // A format-1 body that expands past what readers take (1 MiB + 1024 x the payload) is not
    // written at all: forced, the encode fails rather than write a payload no reader opens.
    for (std::uint32_t i = kMany; i < 800000; ++i)
        repeated.AddTriangle(0, 1, 2);
    MFileMemory file;
    file.OPEN_WRITE(0, nullptr);
    MStlCompressor compressor;
    compressor.SetFormatVersion(1);
    compressor.SetDataPointer(&repeated);
    compressor.SetFile(&file);
    EXPECT_FALSE(compressor.Operate(nullptr));
    std::uint64_t costAuto = 0;
    const Bytes automatic = Encode(repeated, MStlCompressor::kAutomatic, &costAuto);
    EXPECT_EQ(automatic[0], 2);
    MStlBase back;
    ASSERT_TRUE(Decode(automatic, back));
    EXPECT_EQ(back.NumberOfTriangles(), 800000u);
}

// Format 2 keeps every 16-bit code, also one without the valid bit (format 1 takes a mesh
// without valid colours as uncoloured).
TEST(MStlCompressor, Format2KeepsEveryColourCode) {
    const MStlBase grid = Grid(4, false);
    std::vector<std::uint32_t> indices;
    std::vector<std::uint16_t> codes;
    for (const MStlTriangle& t : grid.Triangles()) {
        indices.insert(indices.end(), t.points, t.points + 3);
        codes.push_back(static_cast<std::uint16_t>((codes.size() + 1) * 0x0d01 & 0x7FFF));
    }
    MStlBase mesh;
    mesh.SetPoints({grid.Points().begin(), grid.Points().end()});
    ASSERT_TRUE(mesh.SetTriangles(indices, codes));
    MStlBase back;
    ASSERT_TRUE(Decode(Encode(mesh, 2), back));
    EXPECT_TRUE(Of(back) == Of(mesh));
}

TEST(MStlCompressor, DamageFailsCleanly) {
    MStlBase mesh = Grid(6, true);
    for (const std::uint8_t version : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "format " << int(version));
        const Bytes bytes = Encode(mesh, version);
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            MStlBase back;
            EXPECT_FALSE(Decode(Bytes(bytes.begin(), bytes.begin() + cut), back)) << cut;
            EXPECT_EQ(back.NumberOfPoints() + back.NumberOfTriangles(), 0u) << cut;
            EXPECT_FALSE(Decode(Bytes(bytes.begin(), bytes.begin() + cut), back, true)) << cut;
        }
        // Format 1 leaves bit flips to the file's checksum: they must fail cleanly or still give
        // a sound mesh (every index names a point). Format 2 has a checksum of its own.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            for (std::uint8_t flip : {0x01, 0x80}) {
                Bytes bad = bytes;
                bad[i] ^= flip;
                MStlBase back;
                const bool decoded = Decode(bad, back);
                // A check says what a full decode says.
                EXPECT_EQ(Decode(bad, back, true), decoded) << i;
                if (version == 2) {
                    EXPECT_FALSE(decoded) << i;
                }
                if (!decoded) continue;
                for (const MStlTriangle& t : back.Triangles())
                    for (std::uint32_t p : t.points)
                        ASSERT_LT(p, back.NumberOfPoints()) << i;
            }
        }
    }
}

// The payload with a hand-made body: version 1, then one zstd frame.
Bytes Payload(const Bytes& body) {
    Bytes out(1 + ZSTD_compressBound(body.size()));
    out[0] = 1;
    out.resize(1 + ZSTD_compress(out.data() + 1, out.size() - 1, body.data(), body.size(), 3));
    return out;
}

TEST(MStlCompressor, HostileHeadersDoNotAllocate) {
    MStlBase back;
    // A billion points and triangles (varints) over empty blocks.
    EXPECT_FALSE(Decode(
        Payload({0x00, 0x80, 0x94, 0xEB, 0xDC, 0x03, 0x80, 0x94, 0xEB, 0xDC, 0x03, 0x00}), back));
    // Unknown flags, a varint longer than five bytes, sizes past the body.
    EXPECT_FALSE(Decode(Payload({0x02, 0x00, 0x00, 0x00}), back));
    EXPECT_FALSE(Decode(Payload({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}), back));
    EXPECT_FALSE(Decode(Payload({0x00, 0x01, 0x00, 0x7F}), back));
    MStlBase tiny;
    Bytes bytes = Encode(tiny);
    bytes[0] = 3;  // a format this version does not know
    EXPECT_FALSE(Decode(bytes, back));
}

// A format-2 body of `mesh` whose header claims `triangles` triangles, with a checksum that
// matches (anyone can compute it).
Bytes WithTriangleCount(const MStlBase& mesh, std::uint32_t triangles) {
    Bytes body;
    KvxInternal::codec2::Encode(mesh, body);
    const std::uint8_t* const begin = body.data();
    const std::uint8_t* const end = begin + body.size();
    const std::uint8_t* p = begin + 1;  // past the flags
    std::uint32_t points = 0, count = 0;
    EXPECT_TRUE(GetVarint(p, end, points));
    const std::uint8_t* const countAt = p;
    EXPECT_TRUE(GetVarint(p, end, count));
    Bytes changed(begin, countAt);
    PutVarint(changed, triangles);
    changed.insert(changed.end(), p, end - 8);
    const std::uint64_t sum = KvxInternal::codec2::Checksum(changed.data(), changed.size());
    for (int k = 0; k < 8; ++k)
        changed.push_back(static_cast<std::uint8_t>(sum >> (8 * k)));
    return changed;
}

// The triangle count is not charged on its own: it must be held to what the blocks can carry
// before anything is sized by it (four billion once made the decoder reserve 48 GB, which the
// compressor above it caught as an allocation failure). The decoder runs in a process that
// cannot map more than 256 MiB, with no budget of its own.
TEST(MStlCompressor, Format2TriangleCountBeyondTheBlocks) {
    const MStlBase mesh = Grid(3, false);
    const auto real = static_cast<std::uint32_t>(mesh.NumberOfTriangles());
    const KvxInternal::codec2::Charge unlimited = [](std::uint64_t, std::uint64_t) { return true; };
    for (const std::uint32_t claimed : {real, real + 1, real + 1000, 1u << 30, UINT32_MAX}) {
        const Bytes body = WithTriangleCount(mesh, claimed);
        const int code = kvxtest::RunLimited(std::uint64_t{256} << 20, [&] {
            MStlBase decoded;
            std::uint64_t triangles = 0;
            const bool checked = KvxInternal::codec2::Check(body.data(), body.data() + body.size(),
                                                            unlimited, triangles);
            const bool ok = KvxInternal::codec2::Decode(body.data(), body.data() + body.size(),
                                                        decoded, unlimited);
            return checked == ok && decoded.NumberOfTriangles() == (ok ? real : 0) ? (ok ? 1 : 0)
                                                                                   : 2;
        });
        // The real count decodes (the rewriting is sound); every other count fails cleanly.
        EXPECT_EQ(code, claimed == real ? 1 : 0) << claimed;
    }
}

// The extra block's two lists: vertices the closing added, and copies of vertices with two or
// more fans (id and original). Parsed from a format-2 body, they can be changed and written back
// (with the header's extra size and the checksum made to fit).
struct ExtraLists {
    Bytes head;  // flags, counts and the connectivity and geometry blocks' sizes
    Bytes connectivity, geometry, rest, colors;  // rest: the extra block after the two lists
    std::vector<std::uint32_t> added;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;  // (id, original)
    std::uint32_t copyCount = 0;                                  // as written

    explicit ExtraLists(const Bytes& body) {
        const std::uint8_t* p = body.data() + 1;
        const std::uint8_t* const end = body.data() + body.size() - 8;
        std::uint32_t v[5];
        for (std::uint32_t& x : v)
            EXPECT_TRUE(GetVarint(p, end, x));
        head.assign(body.data(), body.data() + 1);
        for (int k = 0; k < 4; ++k)
            PutVarint(head, v[k]);
        connectivity.assign(p, p + v[2]);
        geometry.assign(p + v[2], p + v[2] + v[3]);
        const std::uint8_t* q = p + v[2] + v[3];
        const std::uint8_t* const extraEnd = q + v[4];
        for (int list = 0; list < 2; ++list) {
            std::uint32_t count = 0;
            EXPECT_TRUE(GetVarint(q, extraEnd, count));
            std::uint32_t id = 0;
            for (std::uint32_t i = 0; i < count; ++i, ++id) {
                std::uint32_t step = 0, distance = 0;
                EXPECT_TRUE(GetVarint(q, extraEnd, step));
                id += step;
                if (list == 0) {
                    added.push_back(id);
                } else {
                    EXPECT_TRUE(GetVarint(q, extraEnd, distance));
                    const std::uint32_t back = (distance >> 1) ^ (0u - (distance & 1));
                    copies.emplace_back(id, id - back);
                }
            }
            if (list == 1) copyCount = count;
        }
        rest.assign(q, extraEnd);
        colors.assign(extraEnd, end);
    }

    Bytes Body() const {
        Bytes extra;
        PutVarint(extra, static_cast<std::uint32_t>(added.size()));
        for (std::size_t i = 0; i < added.size(); ++i)
            PutVarint(extra, added[i] - (i == 0 ? 0 : added[i - 1] + 1));
        PutVarint(extra, copyCount);
        for (std::size_t i = 0; i < copies.size(); ++i) {
            const auto [id, original] = copies[i];
            PutVarint(extra, id - (i == 0 ? 0 : copies[i - 1].first + 1));
            const std::uint32_t back = id - original;
            PutVarint(extra, (back << 1) ^ (0u - (back >> 31)));
        }
        extra.insert(extra.end(), rest.begin(), rest.end());
        Bytes body = head;
        PutVarint(body, static_cast<std::uint32_t>(extra.size()));
        for (const Bytes* block :
             std::initializer_list<const Bytes*>{&connectivity, &geometry, &extra, &colors})
            body.insert(body.end(), block->begin(), block->end());
        const std::uint64_t sum = KvxInternal::codec2::Checksum(body.data(), body.size());
        for (int k = 0; k < 8; ++k)
            body.push_back(static_cast<std::uint8_t>(sum >> (8 * k)));
        return body;
    }
};

// Every refusal of the lists: an original that is not a coded vertex (a copy, itself, an added
// vertex, none at all), an id in both lists, and more copies than the bytes left can hold. Both
// the check and the decode refuse; the lists written back unchanged decode to the mesh.
TEST(MStlCompressor, Format2ExtraListsAreChecked) {
    // Two closed cones touching at their tips (the tip gets a copy) and an open triangle (the
    // closing adds a vertex for its hole).
    MStlBase mesh;
    const auto tip = mesh.AddPoint(0, 0, 0);
    for (const int side : {1, -1}) {
        std::uint32_t ring[5];
        for (int k = 0; k < 5; ++k)
            ring[k] =
                mesh.AddPoint(side * 100, static_cast<std::int32_t>(100 * std::cos(k * 1.2566)),
                              static_cast<std::int32_t>(100 * std::sin(k * 1.2566)));
        const auto base = mesh.AddPoint(side * 130, 0, 0);
        for (int k = 0; k < 5; ++k) {
            const std::uint32_t a = ring[k], b = ring[(k + 1) % 5];
            if (side > 0) {
                mesh.AddTriangle(tip, a, b);
                mesh.AddTriangle(base, b, a);
            } else {
                mesh.AddTriangle(tip, b, a);
                mesh.AddTriangle(base, a, b);
            }
        }
    }
    mesh.AddTriangle(mesh.AddPoint(500, 0, 0), mesh.AddPoint(600, 0, 0), mesh.AddPoint(500, 90, 0));
    Bytes body;
    KvxInternal::codec2::Encode(mesh, body);
    const ExtraLists lists(body);
    ASSERT_EQ(lists.copies.size(), 1u);
    ASSERT_FALSE(lists.added.empty());
    const auto [copy, original] = lists.copies[0];
    const std::uint32_t added = lists.added[0];
    const std::uint32_t other = original == 0 ? 1 : 0;  // a coded vertex that is not the original

    struct Case {
        const char* what;
        std::function<void(ExtraLists&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"unchanged", [](ExtraLists&) {}, true},
        {"copy of itself", [&](ExtraLists& l) { l.copies[0].second = copy; }, false},
        {"copy of an added vertex", [&](ExtraLists& l) { l.copies[0].second = added; }, false},
        {"copy of no vertex", [&](ExtraLists& l) { l.copies[0].second = 0xFFFFFFF0u; }, false},
        {"copy of a copy",
         [&](ExtraLists& l) {
             l.copies.insert(l.copies.begin(), {other, copy});
             l.copyCount = 2;
         },
         false},
        {"id in both lists",
         [&](ExtraLists& l) {
             l.copies[0] = {added, other};
         },
         false},
        {"more copies than bytes",
         [&](ExtraLists& l) { l.copyCount = static_cast<std::uint32_t>(l.rest.size() + 3); },
         false},
    };
    const KvxInternal::codec2::Charge unlimited = [](std::uint64_t, std::uint64_t) { return true; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExtraLists changed = lists;
        c.change(changed);
        const Bytes damaged = changed.Body();
        std::uint64_t triangles = 0;
        EXPECT_EQ(KvxInternal::codec2::Check(damaged.data(), damaged.data() + damaged.size(),
                                             unlimited, triangles),
                  c.accepted);
        MStlBase decoded;
        EXPECT_EQ(KvxInternal::codec2::Decode(damaged.data(), damaged.data() + damaged.size(),
                                              decoded, unlimited),
                  c.accepted);
        EXPECT_EQ(decoded.NumberOfTriangles(), c.accepted ? mesh.NumberOfTriangles() : 0u);
    }
}

}  // namespace
