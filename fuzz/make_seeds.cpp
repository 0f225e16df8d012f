// Writes KVX files for the seed corpora of the targets that read whole files: what the exporter
// writes for meshes with and without colours, data blocks, a password, several meshes, both
// mesh payload formats, and a self-extracting package; and a file whose mesh is in the older
// indexed layout, which readers take but the exporter no longer writes.
//
//   kvx_fuzz_seeds DIR [STUB]
//
// The package is built on STUB when given; otherwise on a stand-in of a few hundred bytes that
// has what readers look for in a stub (the ELF magic and the size marker) but runs nothing, so
// that the fuzzer's inputs stay small.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "container/Envelope.h"
#include "maker/MStlBase.h"
#include "maker/MStlCompressor.h"
#include "maker/MTag.h"
#include "maker/Text.h"
#include "mesh/STLData.h"
#include "operators/MStlOperatorKVX.h"
#include "persistence/ObjectStream.h"
#include "scene/Dependencies.h"

using namespace KvxInternal;

namespace {

// A small bumpy grid, optionally coloured in bands.
MStlBase Grid(int n, bool colored, int offset) {
    MStlBase mesh;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            mesh.AddPoint(offset + 100 * x, 100 * y, (x * 7 + y * 3) % 5);
    const auto at = [n](int x, int y) { return static_cast<std::uint32_t>(y * (n + 1) + x); };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const std::uint16_t color =
                colored ? static_cast<std::uint16_t>(0x8000 | (y / 2) * 0x421) : 0;
            mesh.AddTriangle(at(x, y), at(x + 1, y), at(x + 1, y + 1))->color = color;
            mesh.AddTriangle(at(x, y), at(x + 1, y + 1), at(x, y + 1))->color = color;
        }
    return mesh;
}

bool Write(const std::string& path, std::vector<MStlBase*> meshes, bool colors,
           const std::wstring& password, std::vector<std::vector<unsigned short>> blocks,
           const std::string& stub = {}) {
    MStlOperatorKVXExport exporter;
    exporter.SetFileName(CharacterSetConversions::String<wchar_t>(path));
    exporter.ExportTriangleColor(colors);
    exporter.SetPassword(password);
    exporter.SetReproducible(true);
    if (!stub.empty())
        exporter.SetSelfExtractingPath(CharacterSetConversions::String<wchar_t>(stub));
    int i = 0;
    for (MStlBase* mesh : meshes)
        exporter.AddStl(mesh, L"mesh" + std::to_wstring(i++));
    for (const auto& block : blocks)
        exporter.AddDataBlock(block);
    if (exporter.Operate()) return true;
    std::fprintf(stderr, "kvx_fuzz_seeds: cannot write %s\n", path.c_str());
    return false;
}

// A stub for packages that are only read: the ELF magic, padding, and the marker with room for
// the size text that the exporter fills in.
bool WriteStandInStub(const std::string& path) {
    std::string bytes(
        "\x7f"
        "ELF",
        4);
    bytes.append(120, '\0');
    bytes += "Invalid KVX timecode";
    bytes.append(16, ' ');
    bytes.append(64, '\0');
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Writes `width` low bytes of `value`, least significant first.
bool PutBytes(MFile& file, std::uint32_t value, std::size_t width) {
    for (std::size_t b = 0; b < width; ++b) {
        const auto byte = static_cast<std::uint8_t>(value >> (8 * b));
        if (file.WRITE(&byte, 1) != 1) return false;
    }
    return true;
}

std::size_t BytesFor(std::uint64_t value) {
    std::size_t width = 1;
    while (width < 4 && value >> (8 * width) != 0)
        ++width;
    return width;
}

// The older indexed layout of a mesh's triangles (docs/format.md, section 5): corners, points as
// offsets from the lower corner, triangles as point indices, each in the fewest bytes.
bool WriteLegacyTriangles(MFile& file, const MStlBase& mesh) {
    std::int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX},
                 hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    for (const MStlPoint& p : mesh.Points()) {
        const std::int32_t at[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], at[a]);
            hi[a] = std::max(hi[a], at[a]);
        }
    }
    std::int64_t extent = 0;
    for (int a = 0; a < 3; ++a)
        extent = std::max<std::int64_t>(extent, std::int64_t{hi[a]} - lo[a]);
    const std::size_t w = BytesFor(static_cast<std::uint64_t>(extent));
    const std::size_t i = BytesFor(mesh.NumberOfPoints());
    bool ok = true;
    for (const std::int32_t c : {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]})
        ok = ok && PutBytes(file, static_cast<std::uint32_t>(c), 4);
    ok = ok && PutBytes(file, static_cast<std::uint32_t>(mesh.NumberOfPoints()), 4);
    for (const MStlPoint& p : mesh.Points())
        ok = ok && PutBytes(file, static_cast<std::uint32_t>(p.x - lo[0]), w) &&
             PutBytes(file, static_cast<std::uint32_t>(p.y - lo[1]), w) &&
             PutBytes(file, static_cast<std::uint32_t>(p.z - lo[2]), w);
    ok = ok && PutBytes(file, static_cast<std::uint32_t>(mesh.NumberOfTriangles()), 4);
    for (const MStlTriangle& t : mesh.Triangles())
        for (const std::uint32_t p : t.points)
            ok = ok && PutBytes(file, p, i);
    return ok;
}

// A file whose one mesh has its triangles in the older indexed layout ("DATA" version 1), with
// its parameter record and the scene, as the exporter lays out the rest.
bool WriteLegacy(const std::string& path, MStlBase& source) {
    const bool ok =
        WriteEnvelope(CharacterSetConversions::String<wchar_t>(path), L"", [&](MFile& f) {
            MHDynBase sceneHandle;
            sceneHandle.AdoptNew(IVSceneDependency::ClassInfo());
            MHDynBase object;
            object.AdoptNew("IVSTLData");
            IVSTLData* mesh = object.As<IVSTLData>();
            mesh->AttachMesh(&source);
            mesh->objectName = L"legacy";
            const MHDynBase parameter = mesh->CreateParameter();
            sceneHandle.As<IVSceneDependency>()->AddObject(object, parameter, 0);
            // The class chunk as the library writes it, but for the version of its "DATA" chunk.
            const MClassInfo& info = IVSTLData::ClassInfo();
            MTag classTag(info.tag);
            MTag dataTag("DATA", 1, 0);
            return classTag.WRITE(f) && mesh->WriteId(f, info) &&
                   detail::WriteBases(*mesh, f, IVSTLData::RegisteredBases{}) && dataTag.WRITE(f) &&
                   WriteLegacyTriangles(f, source) && dataTag.UPDATE_SKIP(f) &&
                   classTag.UPDATE_SKIP(f) && parameter->Write(f) &&
                   sceneHandle.As<IVSceneDependency>()->Write(f);
        });
    if (!ok) std::fprintf(stderr, "kvx_fuzz_seeds: cannot write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kvx_fuzz_seeds DIR [STUB]\n");
        return 2;
    }
    const std::string dir = argv[1];
    MStlBase plain = Grid(3, false, 0), colored = Grid(4, true, 1000), tiny = Grid(1, true, -50);
    bool ok = true;
    for (const std::uint8_t version : {2, 1}) {
        MStlCompressor::SetDefaultFormatVersion(version);
        const std::string v = "-format" + std::to_string(version);
        ok &= Write(dir + "/plain" + v + ".kvx", {&plain}, false, L"", {});
        ok &= Write(dir + "/colours" + v + ".kvx", {&colored}, true, L"", {});
        ok &= Write(dir + "/password" + v + ".kvx", {&colored}, true, L"pw", {});
        ok &= Write(dir + "/several" + v + ".kvx", {&plain, &colored, &tiny}, true, L"",
                    {{1, 2, 3}, {}, {65535}});
    }
    MStlCompressor::SetDefaultFormatVersion(MStlCompressor::kAutomatic);
    ok &= Write(dir + "/blocks-no-colours.kvx", {&tiny, &plain}, false, L"", {{7, 7, 7, 7}});
    ok &= WriteLegacy(dir + "/legacy-layout.kvx", plain);
    std::string stub = argc > 2 ? argv[2] : dir + "/stand-in-stub";
    if (argc <= 2) ok &= WriteStandInStub(stub);
    ok &= Write(dir + "/package.kvx", {&colored}, true, L"", {}, stub);
    if (argc <= 2) std::remove(stub.c_str());
    return ok ? 0 : 1;
}
