// Reads a KVX file and describes it: its lengths, meshes, colours and data blocks.
//
//   kvx_import_example FILE.kvx [PASSWORD]
#include <kvx/kvx.h>

#include <cstdio>
#include <string>

// Exits with 2 on a usage error, 1 when the import fails and 0 after describing the file.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: kvx_import_example FILE.kvx [PASSWORD]\n");
        return 2;
    }
    const std::string path = argv[1];
    MStlOperatorKVXImport in;
    // Each byte becomes one wide character, so only an ASCII path converts character for
    // character; the password below is widened the same way.
    in.SetFileName(std::wstring(path.begin(), path.end()));
    if (argc == 3) {
        const std::string password = argv[2];
        in.SetPassword(std::wstring(password.begin(), password.end()));
    }
    in.SetColorsNeeded(true);      // one colour per mesh (GetOutputColorAt)
    in.ImportTriangleColor(true);  // and the triangles' own colours
    if (!in.Operate()) {
        const auto result = in.GetImportResults();
        // Any result other than the three named ones is reported as "cannot read", with its number
        // printed beside it.
        std::fprintf(stderr, "%s: %s (result %d)\n", path.c_str(),
                     result == MStlOperatorKVXImport::ImportBadMagic        ? "not a KVX file"
                     : result == MStlOperatorKVXImport::ImportWrongPassword ? "wrong password"
                     : result == MStlOperatorKVXImport::ImportCannotOpen    ? "cannot open"
                                                                            : "cannot read",
                     static_cast<int>(result));
        return 1;
    }
    const kvx::Units units = kvx::GetUnits(in);
    // The grid step turns the meshes' integer coordinates into millimetres; the second field shows
    // whether the file recorded it or it was assumed.
    std::printf("%s: grid step %g mm (%s), %lu mesh(es)\n", path.c_str(), units.gridStepMm,
                units.recorded ? "recorded" : "assumed", in.GetNumberOfOutputStls());
    MStlBase mesh;  // one at a time: each request moves the next mesh in
    for (unsigned long i = 0; in.GetNextOutputStl(&mesh); ++i) {
        std::size_t coloured = 0;
        for (const MStlTriangle& t : mesh.Triangles())
            coloured += t.HasColor();
        // For the plate written by the export example, 5,000 steps at 0.01 mm give 50 mm.
        const double side = (mesh.GetXMax() - mesh.GetXMin()) * units.gridStepMm;
        std::printf("  %ls: %zu points, %zu triangles (%zu coloured), %g mm wide",
                    mesh.GetName().c_str(), mesh.NumberOfPoints(), mesh.NumberOfTriangles(),
                    coloured, side);
        // Colours are listed per mesh, so a mesh whose index has no colour prints none.
        if (i < in.GetNumberOfOutputColors()) {
            const Orvex::Common::Color c = in.GetOutputColorAt(i);
            std::printf(", colour #%02x%02x%02x", c.red, c.green, c.blue);
        }
        std::printf("\n");
    }
    // The unit record is itself a data block, so it is left out of the list below.
    const auto record = kvx::FindUnitRecord(in);
    for (std::uint64_t b = 0; b < in.GetNumberOfDataBlocks(); ++b)
        if (!record || b != *record)
            std::printf("  data block %llu: %llu values\n", static_cast<unsigned long long>(b),
                        static_cast<unsigned long long>(in.GetDataBlockSize(b)));
    return 0;
}
