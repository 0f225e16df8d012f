// Writes a KVX file: a coloured square plate on a 10 µm grid, a data block and the unit record.
//
//   kvx_export_example OUT.kvx
#include <kvx/kvx.h>

#include <cstdio>
#include <string>

// Prints how far the export is, as the library reports it.
struct PrintProgress : IProgressDelegate {
    void Progress(double fraction) override {
        if (fraction == 1.0) std::printf("export: done\n");
    }
};

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kvx_export_example OUT.kvx\n");
        return 2;
    }
    // A 50 mm square of 10 x 10 cells, on a grid of 10 um steps: 5,000 steps a side.
    constexpr double kGridMm = 0.01;
    constexpr int kCells = 10, kStep = 500;
    MStlBase plate;
    for (int y = 0; y <= kCells; ++y)
        for (int x = 0; x <= kCells; ++x)
            plate.AddPoint(x * kStep, y * kStep, 0);
    for (int y = 0; y < kCells; ++y)
        for (int x = 0; x < kCells; ++x) {
            const MStlBase::PointHandle a = y * (kCells + 1) + x, b = a + 1, c = a + kCells + 1,
                                        d = c + 1;
            const MStlColor colour =
                (x + y) % 2 ? MStlColor{200, 30, 30, true} : MStlColor{240, 240, 240, true};
            plate.AddTriangle(a, b, d)->SetColor(colour);
            plate.AddTriangle(a, d, c)->SetColor(colour);
        }

    MStlOperatorKVXExport out;
    const std::string path = argv[1];
    out.SetFileName(std::wstring(path.begin(), path.end()));  // an ASCII path, for brevity
    out.AddStl(&plate, L"plate");  // not copied: `plate` must live until Operate returns
    out.ExportTriangleColor(true);
    out.AddDataBlock({2026, 12, 13});
    kvx::AddUnitRecord(out, kGridMm, 1.0);  // last: readers take the last block as the record
    PrintProgress progress;
    out.SetProgressDelegate(&progress);
    if (!out.Operate()) {
        std::fprintf(stderr, "export failed: result %d\n", out.GetExportResults());
        return 1;
    }
    std::printf("wrote %s with libkvx %s\n", path.c_str(), kvx::Version());
    return 0;
}
