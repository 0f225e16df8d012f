// A file written by the exporter, walked byte by byte with nothing but docs/format.md: the
// envelope, the chunk tree, every class chunk's layout, the colour arrays in the canonical
// triangle order, the mesh payloads' checksums and the scene's references. What the walk finds
// must be what the importer hands out. No reader of the library takes part in the walk.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "maker/MStlBase.h"
#include "maker/Text.h"
#include "maker/codec/MeshCodec2.h"
#include "operators/MStlOperatorKVX.h"
#include "support/TestFiles.h"

namespace {

using kvxtest::Bytes;

// --- Reading bytes -----------------------------------------------------------------------------

[[noreturn]] void Damaged(const std::string& what) {
    throw std::runtime_error("the walk failed: " + what);
}

// A position in [at, end) of some bytes; every read stays inside.
struct Cursor {
    const Bytes& bytes;
    std::size_t at;
    std::size_t end;

    std::size_t Left() const { return end - at; }
    const std::uint8_t* Take(std::size_t n) {
        if (n > Left()) Damaged("a read past its chunk at " + std::to_string(at));
        const std::uint8_t* p = bytes.data() + at;
        at += n;
        return p;
    }
    std::uint8_t U8() { return *Take(1); }
    std::uint16_t U16() {
        const std::uint8_t* p = Take(2);
        return static_cast<std::uint16_t>(p[0] | p[1] << 8);
    }
    std::uint32_t U32() {
        const std::uint8_t* p = Take(4);
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
    }
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    std::string Text(std::size_t n) {
        const std::uint8_t* p = Take(n);
        return std::string(p, p + n);
    }
    // An unsigned LEB128 value of at most 5 bytes and 32 bits.
    std::uint32_t Varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            const std::uint8_t byte = U8();
            v |= std::uint64_t{byte & 0x7Fu} << shift;
            if ((byte & 0x80) == 0) {
                if (v > UINT32_MAX) Damaged("a varint above 32 bits");
                return static_cast<std::uint32_t>(v);
            }
        }
        Damaged("a varint longer than 5 bytes");
    }
    void ExpectUsed() const {
        if (at != end)
            Damaged(std::to_string(Left()) + " bytes left over at " + std::to_string(at));
    }
};

// --- Envelope ----------------------------------------------------------------------------------

std::uint32_t Mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    return x ^ (x >> 16);
}

using Lanes = std::array<std::array<std::uint8_t, 256>, 4>;

Lanes Permutations(std::uint32_t key) {
    Lanes lanes;
    for (std::uint32_t j = 0; j < 4; ++j) {
        std::uint32_t s = Mix(key ^ (0x9E3779B9u * (j + 1))) | 1u;
        for (int i = 0; i < 256; ++i)
            lanes[j][i] = static_cast<std::uint8_t>(i);
        for (std::uint32_t i = 255; i >= 1; --i) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            std::swap(lanes[j][i], lanes[j][Mix(s) % (i + 1)]);
        }
    }
    return lanes;
}

// The key of a password, and the permutations it gives.
Lanes PasswordLanes(const std::string& utf8) {
    std::uint32_t h = 0x811C9DC5u;
    for (const unsigned char c : utf8)
        h = (h ^ c) * 0x01000193u;
    std::uint32_t key = Mix(h ^ static_cast<std::uint32_t>(utf8.size()));
    Lanes lanes = Permutations(key);
    while (lanes[0]['I'] == 'I' && lanes[1]['P'] == 'P') {
        key = Mix(key + 0x9E3779B9u);
        lanes = Permutations(key);
    }
    return lanes;
}

// Every zstd frame from `begin` to `end`, decompressed; they must end with a whole frame.
Bytes Unzstd(const std::uint8_t* begin, const std::uint8_t* end) {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    Bytes out;
    std::vector<std::uint8_t> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{begin, static_cast<std::size_t>(end - begin), 0};
    std::size_t pending = 1;
    while (in.pos < in.size || pending != 0) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        const std::size_t before = in.pos;
        pending = ZSTD_decompressStream(ctx, &o, &in);
        if (ZSTD_isError(pending)) {
            ZSTD_freeDCtx(ctx);
            Damaged(std::string("zstd: ") + ZSTD_getErrorName(pending));
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(o.pos));
        if (pending != 0 && in.pos == before && o.pos == 0) {
            ZSTD_freeDCtx(ctx);
            Damaged("a truncated zstd frame");
        }
    }
    ZSTD_freeDCtx(ctx);
    return out;
}

// The payload of a KVX file: the head, then the decompressed frame, de-obfuscated first when a
// password is given.
Bytes Unwrap(Bytes file, const std::string* password) {
    if (file.size() < 8 || std::memcmp(file.data(), "QORZ", 4) != 0) Damaged("no magic word");
    if (password != nullptr) {
        const Lanes lanes = PasswordLanes(*password);
        Lanes inverse;
        for (int j = 0; j < 4; ++j)
            for (int v = 0; v < 256; ++v)
                inverse[j][lanes[j][v]] = static_cast<std::uint8_t>(v);
        // Offsets counted from file byte 4, which is a multiple of 4.
        for (std::size_t k = 4; k < file.size(); ++k)
            file[k] = inverse[k % 4][file[k]];
    }
    const std::uint8_t head[8] = {'Q', 'O', 'R', 'Z', 'I', 'P', 2, 0};
    if (std::memcmp(file.data(), head, 8) != 0) Damaged("no QORZIP head");
    // Frame magic, then the frame header descriptor, whose bit 2 announces the content checksum.
    const std::uint8_t frameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    if (file.size() < 13 || std::memcmp(file.data() + 8, frameMagic, 4) != 0)
        Damaged("no zstd frame at byte 8");
    if ((file[12] & 0x04) == 0) Damaged("a frame without content checksum");
    Bytes payload(file.begin(), file.begin() + 8);
    const Bytes rest = Unzstd(file.data() + 8, file.data() + file.size());
    payload.insert(payload.end(), rest.begin(), rest.end());
    return payload;
}

// --- Chunks ------------------------------------------------------------------------------------

struct Chunk {
    std::string name;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::size_t contents = 0;
    std::size_t end = 0;
    std::vector<Chunk> children;  // the chunks inside a class chunk; none for MUID and DATA

    const Chunk& Child(const std::string& wanted) const {
        for (const Chunk& c : children)
            if (c.name == wanted) return c;
        Damaged(name + " holds no " + wanted);
    }
    Cursor Read(const Bytes& payload) const { return Cursor{payload, contents, end}; }
};

// The chunks that fill [begin, end) exactly; class chunks are opened down to their DATA.
std::vector<Chunk> ParseChunks(const Bytes& payload, std::size_t begin, std::size_t end) {
    std::vector<Chunk> out;
    Cursor c{payload, begin, end};
    while (c.Left() > 0) {
        Chunk chunk;
        const std::string name = c.Text(6);
        chunk.name = name.substr(0, name.find('\0'));
        chunk.version = c.U8();
        chunk.flags = c.U8();
        const std::uint32_t length = c.U32();
        chunk.contents = c.at;
        c.Take(length);
        chunk.end = c.at;
        if (chunk.name != "DATA" && chunk.name != "MUID")
            chunk.children = ParseChunks(payload, chunk.contents, chunk.end);
        out.push_back(std::move(chunk));
    }
    return out;
}

// The class table: tag, the DATA chunk's version and flags, identified, the base chunks inside,
// and the size of the DATA contents where it is fixed (-1: it varies).
struct ClassRow {
    std::uint8_t version;
    std::uint8_t flags;
    bool identified;
    std::vector<std::string> bases;
    int dataSize;
};
const std::map<std::string, ClassRow>& Classes() {
    static const std::map<std::string, ClassRow> rows = {
        {"IVOBJ", {2, 0, false, {}, 1}},
        {"IVOBJM", {2, 0, false, {"IVOBJ"}, 0}},
        {"IVVPNT", {2, 0, false, {}, 13 * 4}},
        {"IVSCN", {2, 2, false, {"IVVPNT"}, -1}},
        {"PAR", {2, 1, true, {}, 3}},
        {"PBLINE", {2, 0, true, {"PAR"}, 4 + 3 * 4}},
        {"PTRIAN", {2, 0, true, {"PAR"}, 5 * 4 + 4}},
        {"PCLIP", {2, 0, true, {"PAR"}, 6 * 4 + 1}},
        {"COLOR", {2, 1, true, {}, -1}},
        {"MDEPD", {2, 0, true, {}, -1}},
        {"IVDEPD", {2, 0, true, {"IVOBJM", "MDEPD"}, -1}},
        {"IVSCND", {2, 1, true, {"IVSCN", "MDEPD"}, 0}},
        {"IVSTL", {2, 0, true, {"IVDEPD"}, -1}},
        {"PSTL", {2, 0, true, {"PTRIAN", "PBLINE", "PCLIP"}, 3 * 4 + 4 * 4}},
    };
    return rows;
}

// Checks a class chunk's nesting against the table, down through its bases.
void CheckClassChunk(const Chunk& chunk, bool mostDerived) {
    const auto row = Classes().find(chunk.name);
    ASSERT_NE(row, Classes().end()) << chunk.name;
    EXPECT_EQ(chunk.version, 2) << chunk.name;
    EXPECT_EQ(chunk.flags, 0) << chunk.name;
    std::vector<std::string> expected;
    if (mostDerived && row->second.identified) expected.push_back("MUID");
    expected.insert(expected.end(), row->second.bases.begin(), row->second.bases.end());
    expected.push_back("DATA");
    std::vector<std::string> found;
    for (const Chunk& c : chunk.children)
        found.push_back(c.name);
    ASSERT_EQ(found, expected) << chunk.name;
    for (const Chunk& c : chunk.children) {
        if (c.name == "MUID") {
            EXPECT_EQ(c.version, 2);
            EXPECT_EQ(c.flags, 0);
            EXPECT_EQ(c.end - c.contents, 8u);
        } else if (c.name == "DATA") {
            EXPECT_EQ(c.version, row->second.version) << chunk.name;
            EXPECT_EQ(c.flags, row->second.flags) << chunk.name;
            if (row->second.dataSize >= 0) {
                EXPECT_EQ(c.end - c.contents, static_cast<std::size_t>(row->second.dataSize))
                    << chunk.name;
            }
        } else {
            CheckClassChunk(c, false);
        }
    }
}

struct Id {
    std::uint32_t word0 = 0, word1 = 0;
    friend bool operator==(const Id&, const Id&) = default;
};

Id IdOf(const Bytes& payload, const Chunk& chunk) {
    Cursor c = chunk.Child("MUID").Read(payload);
    const std::uint32_t word0 = c.U32();
    return Id{word0, c.U32()};
}

// A 14-byte reference: the class tag padded to 6 bytes, then the id.
std::pair<std::string, Id> ReadReference(Cursor& c) {
    const std::string tag = c.Text(6);
    const std::uint32_t word0 = c.U32();
    return {tag.substr(0, tag.find('\0')), Id{word0, c.U32()}};
}

std::string ReadString(Cursor& c) {
    return c.Text(c.U32());
}

// --- Colour arrays -----------------------------------------------------------------------------

struct ColorArray {
    std::vector<std::uint16_t> values;
    std::size_t leafRecords = 0;  // payload offset of the first (value, length) record
};

// The values of a COLOR DATA chunk: leaves with code lengths in depth-first order, each path
// the previous one plus one, widened or narrowed to its own length; code bits from bit 0 of
// each byte up, first step first.
ColorArray ReadColorArray(Cursor c) {
    ColorArray out;
    const std::uint32_t distinct = c.U32();
    out.leafRecords = c.at;
    std::map<std::pair<unsigned, std::uint64_t>, std::uint16_t> leaves;  // (length, path)
    std::uint64_t path = 0;
    unsigned length = 0;
    for (std::uint32_t i = 0; i < distinct; ++i) {
        const std::uint16_t value = c.U16();
        const unsigned l = c.U16();
        if (l > 63) Damaged("a code longer than this walk takes");
        if (i > 0) {
            ++path;
            if (l >= length) {
                path <<= l - length;
            } else {
                if ((path & ((std::uint64_t{1} << (length - l)) - 1)) != 0)
                    Damaged("code lengths that form no tree");
                path >>= length - l;
            }
        }
        length = l;
        leaves[{length, path}] = value;
    }
    if (distinct > 0 && path + 1 != std::uint64_t{1} << length)
        Damaged("code lengths that leave the tree incomplete");
    const std::int32_t count = c.I32();
    std::uint8_t byte = c.U8();  // always there, even without bits
    unsigned used = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint64_t p = 0;
        unsigned l = 0;
        for (;;) {
            const auto leaf = leaves.find({l, p});
            if (leaf != leaves.end()) {
                out.values.push_back(leaf->second);
                break;
            }
            if (l == 63) Damaged("a code that names no leaf");
            if (used == 8) {
                byte = c.U8();
                used = 0;
            }
            p = p << 1 | ((byte >> used++) & 1u);
            ++l;
        }
    }
    c.ExpectUsed();
    return out;
}

// --- Meshes ------------------------------------------------------------------------------------

struct Triangle {
    std::array<MStlPoint, 3> points;  // in stored corner order
    std::uint16_t code = 0;
};

std::vector<Triangle> TrianglesOf(const MStlBase& mesh) {
    std::vector<Triangle> out;
    for (const MStlTriangle& t : mesh.Triangles())
        out.push_back(
            {{mesh.GetPoint(t.points[0]), mesh.GetPoint(t.points[1]), mesh.GetPoint(t.points[2])},
             t.color});
    return out;
}

// The unit normal: (p1 - p0) x (p2 - p0) in double, its length and scale in single precision.
std::array<float, 3> Normal(const Triangle& t) {
    const MStlPoint &a = t.points[0], &b = t.points[1], &c = t.points[2];
    const double u[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
    const double v[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
    const double e[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                         u[0] * v[1] - u[1] * v[0]};
    const double length2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    const float s = static_cast<float>(length2 * 0x1p-64);
    const float f = 1.0f / std::sqrt(s + 0x1p-126f) * 0x1p-32f;
    return {static_cast<float>(e[0]) * f, static_cast<float>(e[1]) * f,
            static_cast<float>(e[2]) * f};
}

// The canonical triangle order: coordinate sums (x, then y, then z; 32-bit wrapping, compared
// signed), then the points sorted ascending, then the normals.
bool CanonicalLess(const Triangle& a, const Triangle& b) {
    const auto sums = [](const Triangle& t) {
        std::uint32_t s[3] = {0, 0, 0};
        for (const MStlPoint& p : t.points) {
            s[0] += static_cast<std::uint32_t>(p.x);
            s[1] += static_cast<std::uint32_t>(p.y);
            s[2] += static_cast<std::uint32_t>(p.z);
        }
        return std::array<std::int32_t, 3>{static_cast<std::int32_t>(s[0]),
                                           static_cast<std::int32_t>(s[1]),
                                           static_cast<std::int32_t>(s[2])};
    };
    if (sums(a) != sums(b)) return sums(a) < sums(b);
    auto pa = a.points, pb = b.points;
    std::sort(pa.begin(), pa.end());
    std::sort(pb.begin(), pb.end());
    for (int i = 0; i < 3; ++i)
        if (!(pa[i] == pb[i])) return pa[i] < pb[i];
    const auto na = Normal(a), nb = Normal(b);
    for (int i = 0; i < 3; ++i)
        if (na[i] != nb[i]) return na[i] < nb[i];
    return false;
}

std::vector<std::uint16_t> CanonicalCodes(std::vector<Triangle> triangles) {
    std::stable_sort(triangles.begin(), triangles.end(), CanonicalLess);
    for (std::size_t i = 1; i < triangles.size(); ++i)
        if (!CanonicalLess(triangles[i - 1], triangles[i]))
            Damaged("two triangles the canonical order does not tell apart");
    std::vector<std::uint16_t> codes;
    for (const Triangle& t : triangles)
        codes.push_back(t.code);
    return codes;
}

std::uint16_t Code(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const auto five = [](unsigned v) { return static_cast<std::uint16_t>((v * 31 + 127) / 255); };
    return static_cast<std::uint16_t>(0x8000 | five(red) << 10 | five(green) << 5 | five(blue));
}

// The body hash of a format-2 mesh payload, word by word.
std::uint64_t BodyHash(const std::uint8_t* data, std::size_t n) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    const std::size_t words = n / 8 + 1;  // the last one partial or all zero, always hashed
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t word = 0;
        for (std::size_t k = 0; k < 8 && 8 * w + k < n; ++k)
            word |= std::uint64_t{data[8 * w + k]} << (8 * k);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

struct MeshPayload {
    int format = 0;
    std::uint32_t points = 0;
    std::uint32_t triangles = 0;
    bool colorCodes = false;
};

// The mesh payload that fills a mesh's DATA chunk.
MeshPayload ReadMeshPayload(const Bytes& payload, Cursor c) {
    MeshPayload out;
    out.format = c.U8();
    Bytes body;
    if (out.format == 2) {
        const std::uint32_t size = c.Varint();
        const std::uint8_t* p = c.Take(size);
        c.ExpectUsed();
        if (size < 9) Damaged("a body too short for its checksum");
        const std::size_t n = size - 8;
        std::uint64_t stored = 0;
        for (int k = 0; k < 8; ++k)
            stored |= std::uint64_t{p[n + k]} << (8 * k);
        EXPECT_EQ(stored, BodyHash(p, n)) << "a body of " << n << " bytes";
        body.assign(p, p + n);
    } else if (out.format == 1) {
        const std::uint8_t* frame = payload.data() + c.at;
        const std::size_t frameSize = ZSTD_findFrameCompressedSize(frame, c.Left());
        if (ZSTD_isError(frameSize) || frameSize != c.Left()) Damaged("a frame that is not alone");
        const unsigned long long size = ZSTD_getFrameContentSize(frame, frameSize);
        if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size == 0)
            Damaged("a frame without its content size");
        body = Unzstd(frame, frame + frameSize);
        EXPECT_EQ(body.size(), size);
    } else {
        Damaged("mesh payload format " + std::to_string(out.format));
    }
    Cursor b{body, 0, body.size()};
    const std::uint8_t flags = b.U8();
    EXPECT_EQ(flags & ~1u, 0u);
    out.colorCodes = (flags & 1) != 0;
    out.points = b.Varint();
    out.triangles = b.Varint();
    if (out.format == 2) {
        const std::uint64_t blocks = std::uint64_t{b.Varint()} + b.Varint() + b.Varint();
        EXPECT_LE(blocks, b.Left());
        EXPECT_EQ(blocks == b.Left(), !out.colorCodes);
    }
    return out;
}

// --- What one walk of a file finds -------------------------------------------------------------

struct WalkedMesh {
    std::string name;
    Id id;
    MeshPayload payload;
    bool hasColors = false;
    ColorArray colors;
};

struct Walked {
    Bytes payload;
    std::vector<Chunk> chunks;
    std::vector<std::string> order;  // the tags of the top-level chunks
    std::vector<WalkedMesh> meshes;
    std::vector<Id> dataBlockIds;
    std::vector<ColorArray> dataBlocks;
};

Walked Walk(const Bytes& file, const std::string* password = nullptr) {
    Walked w;
    w.payload = Unwrap(file, password);
    const Bytes& payload = w.payload;
    // The container header: written from its name alone, its length left at 0.
    const std::uint8_t container[12] = {'Q', 'O', 'R', 'Z', 'I', 'P', 2, 0, 0, 0, 0, 0};
    if (payload.size() < 12 || std::memcmp(payload.data(), container, 12) != 0)
        Damaged("no container header");
    w.chunks = ParseChunks(payload, 12, payload.size());

    std::vector<Id> parameterIds;
    bool afterMesh = false;
    for (const Chunk& chunk : w.chunks) {
        w.order.push_back(chunk.name);
        CheckClassChunk(chunk, true);
        const bool followsMesh = afterMesh;
        afterMesh = false;
        if (chunk.name == "IVSTL") {
            WalkedMesh mesh;
            mesh.id = IdOf(payload, chunk);
            const Chunk& dependency = chunk.Child("IVDEPD");
            Cursor name = dependency.Child("DATA").Read(payload);
            mesh.name = ReadString(name);
            name.ExpectUsed();
            // The dependency part: two words, then the child and parent lists, each a 32-bit
            // count of "MD" entries.
            Cursor links = dependency.Child("MDEPD").Child("DATA").Read(payload);
            links.U32();
            links.U32();
            for (int list = 0; list < 2; ++list) {
                const std::uint32_t count = links.U32();
                for (std::uint32_t i = 0; i < count; ++i) {
                    EXPECT_EQ(links.Text(2), "MD");
                    ReadReference(links);
                }
            }
            links.ExpectUsed();
            mesh.payload = ReadMeshPayload(payload, chunk.Child("DATA").Read(payload));
            w.meshes.push_back(mesh);
            afterMesh = true;
        } else if (chunk.name == "COLOR") {
            const Id id = IdOf(payload, chunk);
            ColorArray array = ReadColorArray(chunk.Child("DATA").Read(payload));
            // A mesh's colours follow it and carry its id; anything else is a data block.
            if (followsMesh && id == w.meshes.back().id) {
                w.meshes.back().hasColors = true;
                w.meshes.back().colors = std::move(array);
            } else {
                w.dataBlockIds.push_back(id);
                w.dataBlocks.push_back(std::move(array));
            }
        } else if (chunk.name == "PSTL") {
            parameterIds.push_back(IdOf(payload, chunk));
            Cursor own = chunk.Child("DATA").Read(payload);
            EXPECT_EQ(own.I32(), 3);
            EXPECT_EQ(own.I32(), 0);
            EXPECT_EQ(own.I32(), 2);
            // The third colour of the triangle part is the mesh's colour: light grey.
            Cursor triangle = chunk.Child("PTRIAN").Child("DATA").Read(payload);
            triangle.Take(8);
            EXPECT_EQ(triangle.U32(), 0x00C0C0C0u);
        } else if (chunk.name == "IVSCND") {
            // One record per mesh, each with its own level and entry flag, then the scene's
            // name and number.
            const Chunk& scene = chunk.Child("IVSCN");
            EXPECT_EQ(scene.Child("DATA").flags, 2);
            Cursor c = scene.Child("DATA").Read(payload);
            EXPECT_EQ(c.U32(), w.meshes.size());
            for (std::size_t k = 0; k < w.meshes.size(); ++k) {
                EXPECT_EQ(c.Text(2), "SC");
                const auto [objectTag, objectId] = ReadReference(c);
                EXPECT_EQ(objectTag, "IVSTL");
                EXPECT_TRUE(objectId == w.meshes[k].id) << k;
                EXPECT_EQ(c.U8(), 1);  // has a parameter
                EXPECT_EQ(c.Text(2), "SC");
                const auto [parameterTag, parameterId] = ReadReference(c);
                EXPECT_EQ(parameterTag, "PSTL");
                if (k >= parameterIds.size()) Damaged("a scene before its parameters");
                EXPECT_TRUE(parameterId == parameterIds[k]) << k;
                EXPECT_EQ(static_cast<std::int8_t>(c.U8()), 0);  // level
                EXPECT_EQ(c.U8(), 1);                            // entry flag
            }
            ReadString(c);
            c.U32();
            c.ExpectUsed();
        }
    }
    return w;
}

// --- The file ----------------------------------------------------------------------------------

MStlColor Rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return MStlColor{r, g, b, true};
}

// A closed tetrahedron, two triangles back to back (same points, opposite normals), and two
// triangles with equal coordinate sums, stored against the canonical order: every rule of the
// order decides somewhere. One triangle has no colour.
MStlBase ColoredMesh() {
    MStlBase m;
    const std::int32_t points[][3] = {
        {0, 0, 0},   {10, 0, 0},   {0, 10, 0},   {0, 0, 10},                // tetrahedron
        {100, 0, 0}, {100, 10, 0}, {100, 0, 10},                            // back to back
        {200, 1, 1}, {200, 2, 0},  {200, 1, 3},  {200, 0, 0}, {200, 4, 0},  // equal sums
        {200, 0, 4}};
    for (const auto& p : points)
        m.AddPoint(p[0], p[1], p[2]);
    const std::uint32_t triangles[][3] = {{1, 2, 3}, {0, 2, 1}, {0, 1, 3}, {0, 3, 2},
                                          {4, 5, 6}, {4, 6, 5}, {7, 8, 9}, {10, 11, 12}};
    const MStlColor colors[] = {Rgb(255, 0, 0),   Rgb(0, 255, 0),   Rgb(0, 0, 255),
                                Rgb(255, 255, 0), Rgb(0, 255, 255), Rgb(255, 0, 255),
                                MStlColor{},      Rgb(128, 64, 32)};
    for (std::size_t t = 0; t < std::size(triangles); ++t)
        m.AddTriangle(triangles[t][0], triangles[t][1], triangles[t][2])->SetColor(colors[t]);
    return m;
}

// A wavy grid, a surface that format 2 stores smaller than format 1.
MStlBase PlainMesh() {
    MStlBase m;
    const std::uint32_t n = 6;
    for (std::uint32_t y = 0; y <= n; ++y)
        for (std::uint32_t x = 0; x <= n; ++x)
            m.AddPoint(static_cast<std::int32_t>(100 * x), static_cast<std::int32_t>(100 * y),
                       static_cast<std::int32_t>((x * x + 3 * y) % 17));
    for (std::uint32_t y = 0; y < n; ++y)
        for (std::uint32_t x = 0; x < n; ++x) {
            const std::uint32_t p = y * (n + 1) + x;
            m.AddTriangle(p, p + 1, p + n + 2);
            m.AddTriangle(p, p + n + 2, p + n + 1);
        }
    return m;
}

const std::vector<unsigned short> kDataBlock = {0, 1, 1, 2, 3, 5, 8, 13, 0xFFFF, 1, 1};

class GoldenFile : public ::testing::Test {
protected:
    // Writes alpha (coloured) and beta (plain) and the data block; the name of the file.
    std::string Export(const std::string& name, bool triangleColors,
                       const std::wstring& password = L"") {
        MStlOperatorKVXExport exporter;
        exporter.SetFileName(dir_.wfile(name));
        exporter.AddStl(&alpha_, L"alpha");
        exporter.AddStl(&beta_, L"beta");
        exporter.AddDataBlock(kDataBlock);
        exporter.ExportTriangleColor(triangleColors);
        exporter.SetReproducible(true);
        if (!password.empty()) exporter.SetPassword(password);
        EXPECT_TRUE(exporter.Operate()) << exporter.GetExportResults();
        return dir_.file(name);
    }

    // The colour codes of an imported mesh in canonical order.
    static std::vector<std::vector<std::uint16_t>> ImportedCodes(const std::string& path,
                                                                 bool triangleColors) {
        MStlOperatorKVXImport importer;
        importer.SetFileName(CharacterSetConversions::String<wchar_t>(path));
        importer.ImportTriangleColor(triangleColors);
        EXPECT_TRUE(importer.Operate()) << importer.GetImportResults();
        std::vector<std::vector<std::uint16_t>> out;
        for (unsigned long k = 0; k < importer.GetNumberOfOutputStls(); ++k) {
            MStlBase mesh;
            EXPECT_TRUE(importer.GetOutputStlAt(&mesh, k));
            out.push_back(CanonicalCodes(TrianglesOf(mesh)));
        }
        return out;
    }

    kvxtest::TempDir dir_;
    MStlBase alpha_ = ColoredMesh();
    MStlBase beta_ = PlainMesh();
};

TEST_F(GoldenFile, WalkAgreesWithWhatWasWrittenAndWhatTheImporterReads) {
    const std::string path = Export("golden", true);
    const Walked w = Walk(kvxtest::ReadFile(path + ".kvx"));

    // Each mesh with its colours right behind it, the data block, the parameters, the scene.
    EXPECT_EQ(w.order, (std::vector<std::string>{"IVSTL", "COLOR", "IVSTL", "COLOR", "COLOR",
                                                 "PSTL", "PSTL", "IVSCND"}));
    ASSERT_EQ(w.meshes.size(), 2u);
    const MStlBase* written[] = {&alpha_, &beta_};
    for (std::size_t k = 0; k < 2; ++k) {
        const WalkedMesh& mesh = w.meshes[k];
        SCOPED_TRACE(mesh.name);
        EXPECT_EQ(mesh.payload.points, written[k]->NumberOfPoints());
        EXPECT_EQ(mesh.payload.triangles, written[k]->NumberOfTriangles());
        EXPECT_EQ(mesh.payload.colorCodes, k == 0);
        // Once one mesh has colours, every mesh has an array, a plain one all "no colour".
        ASSERT_TRUE(mesh.hasColors);
        EXPECT_EQ(mesh.colors.values, CanonicalCodes(TrianglesOf(*written[k])));
    }
    EXPECT_EQ(w.meshes[0].name, "alpha");
    EXPECT_EQ(w.meshes[1].name, "beta");
    // The order is not the stored one: the walk would not find the colours by position.
    std::vector<std::uint16_t> stored;
    for (const MStlTriangle& t : alpha_.Triangles())
        stored.push_back(t.color);
    EXPECT_NE(w.meshes[0].colors.values, stored);
    EXPECT_EQ(w.meshes[0].colors.values[6], Code(128, 64, 32));

    ASSERT_EQ(w.dataBlocks.size(), 1u);
    EXPECT_EQ(w.dataBlocks[0].values,
              std::vector<std::uint16_t>(kDataBlock.begin(), kDataBlock.end()));

    // The meshes are chosen so that both payload formats are walked: the scattered pieces of
    // alpha take format 1, the grid takes format 2 (whose checksum was checked on the way).
    EXPECT_EQ(w.meshes[0].payload.format, 1);
    EXPECT_EQ(w.meshes[1].payload.format, 2);

    MStlOperatorKVXImport importer;
    importer.SetFileName(CharacterSetConversions::String<wchar_t>(path + ".kvx"));
    importer.ImportTriangleColor(true);
    ASSERT_TRUE(importer.Operate()) << importer.GetImportResults();
    ASSERT_EQ(importer.GetNumberOfOutputStls(), 2u);
    for (unsigned long k = 0; k < 2; ++k) {
        EXPECT_EQ(CharacterSetConversions::String<char>(importer.GetStlNameAt(k)),
                  w.meshes[k].name);
        MStlBase mesh;
        ASSERT_TRUE(importer.GetOutputStlAt(&mesh, k));
        EXPECT_EQ(mesh.NumberOfTriangles(), w.meshes[k].payload.triangles);
        EXPECT_EQ(CanonicalCodes(TrianglesOf(mesh)), w.meshes[k].colors.values);
    }
    ASSERT_EQ(importer.GetNumberOfDataBlocks(), 1u);
    EXPECT_EQ(importer.GetDataBlock(0), kDataBlock);
}

// The array's colours win over the codes the payload carries: a file whose array says otherwise
// (two leaf values exchanged, every size kept) imports with the array's colours, and with the
// payload's when triangle colours are not imported.
TEST_F(GoldenFile, ArrayColoursOverrideThePayloadCodes) {
    const std::string path = Export("colours", true);
    const Walked w = Walk(kvxtest::ReadFile(path + ".kvx"));
    const ColorArray& alpha = w.meshes.at(0).colors;

    Bytes payload = w.payload;
    const std::size_t first = alpha.leafRecords, second = alpha.leafRecords + 4;
    std::swap(payload[first], payload[second]);
    std::swap(payload[first + 1], payload[second + 1]);
    const std::uint16_t a = static_cast<std::uint16_t>(payload[first] | payload[first + 1] << 8);
    const std::uint16_t b = static_cast<std::uint16_t>(payload[second] | payload[second + 1] << 8);
    std::vector<std::uint16_t> exchanged = alpha.values;
    for (std::uint16_t& v : exchanged)
        v = v == a ? b : v == b ? a : v;
    ASSERT_NE(exchanged, alpha.values);

    Bytes file(payload.begin(), payload.begin() + 8);
    Bytes frame(ZSTD_compressBound(payload.size() - 8));
    const std::size_t packed =
        ZSTD_compress(frame.data(), frame.size(), payload.data() + 8, payload.size() - 8, 3);
    ASSERT_FALSE(ZSTD_isError(packed));
    file.insert(file.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(packed));
    const std::string changed = dir_.file("changed.kvx");
    kvxtest::WriteFile(changed, file);

    const auto applied = ImportedCodes(changed, true);
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0], exchanged);
    const auto own = ImportedCodes(changed, false);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0], CanonicalCodes(TrianglesOf(alpha_)));
}

// Without triangle colours the first data block follows the last mesh directly and carries the
// complement of that mesh's id.
TEST_F(GoldenFile, FirstDataBlockAfterAMeshCarriesTheComplementOfItsId) {
    const Walked w = Walk(kvxtest::ReadFile(Export("plain", false) + ".kvx"));
    EXPECT_EQ(w.order,
              (std::vector<std::string>{"IVSTL", "IVSTL", "COLOR", "PSTL", "PSTL", "IVSCND"}));
    ASSERT_EQ(w.meshes.size(), 2u);
    ASSERT_EQ(w.dataBlockIds.size(), 1u);
    const Id beta = w.meshes[1].id;
    EXPECT_TRUE(w.dataBlockIds[0] == (Id{~beta.word0, ~beta.word1}));
    // Without arrays the payload keeps the codes.
    EXPECT_TRUE(w.meshes[0].payload.colorCodes);
    EXPECT_FALSE(w.meshes[0].hasColors);
}

// A password obfuscates bytes 4 to the end: the head no longer shows, and the permutations of the
// password's key give it back, with the same content behind it.
TEST_F(GoldenFile, PasswordHidesTheHeadUntilItsKeyIsApplied) {
    const Bytes file = kvxtest::ReadFile(Export("secret", true, L"gold\u00e9n") + ".kvx");
    const std::uint8_t head[8] = {'Q', 'O', 'R', 'Z', 'I', 'P', 2, 0};
    EXPECT_EQ(std::memcmp(file.data(), head, 4), 0);
    EXPECT_NE(std::memcmp(file.data(), head, 8), 0);
    const std::string password = "gold\xc3\xa9n";
    const Walked w = Walk(file, &password);
    ASSERT_EQ(w.meshes.size(), 2u);
    EXPECT_EQ(w.meshes[0].colors.values, CanonicalCodes(TrianglesOf(alpha_)));
}

// The checksum hashes n / 8 + 1 words whatever n is: a multiple of 8 still ends with a word of
// zeros.
TEST(GoldenChecksum, HashesAFinalWordAlways) {
    const Bytes bytes = kvxtest::RandomBytes(40, 7);
    for (std::size_t n = 0; n <= bytes.size(); ++n)
        EXPECT_EQ(BodyHash(bytes.data(), n), KvxInternal::codec2::Checksum(bytes.data(), n)) << n;
}

}  // namespace
