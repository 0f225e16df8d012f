// Writes a KVX file that holds far more than its size: one mesh of TRIANGLES triangles over four
// points, as a format-1 payload (which zstd shrinks to almost nothing), for tests of what a
// program does with such files. Writers choose format 2 for such meshes; a hostile file need not.
// EXTRA unused points of random coordinates make the payload larger, so that readers take more
// triangles from it (a payload's body may be at most 1 MiB + 1024 times its size).
//
//   kvx_dense_file OUT.kvx TRIANGLES [EXTRA]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "maker/MStlCompressor.h"
#include "maker/Text.h"
#include "operators/MStlOperatorKVX.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: kvx_dense_file OUT.kvx TRIANGLES [EXTRA]\n");
        return 2;
    }
    const long triangles = std::atol(argv[2]);
    const long extra = argc == 4 ? std::atol(argv[3]) : 0;
    MStlBase mesh;
    mesh.AddPoint(0, 0, 0);
    mesh.AddPoint(1000, 0, 0);
    mesh.AddPoint(0, 1000, 0);
    mesh.AddPoint(0, 0, 1000);
    std::uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<std::int32_t>(state >> 8);
    };
    for (long p = 0; p < extra; ++p)
        mesh.AddPoint(next(), next(), next());
    const std::uint32_t faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    for (long t = 0; t < triangles; ++t)
        mesh.AddTriangle(faces[t % 4][0], faces[t % 4][1], faces[t % 4][2]);
    MStlCompressor::SetDefaultFormatVersion(1);
    MStlOperatorKVXExport out;
    out.SetFileName(CharacterSetConversions::String<wchar_t>(std::string(argv[1])));
    out.AddStl(&mesh, L"dense");
    if (!out.Operate()) {
        std::fprintf(stderr, "kvx_dense_file: export result %d\n", out.GetExportResults());
        return 1;
    }
    return 0;
}
