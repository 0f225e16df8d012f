// Every installed header, and a call of everything they declare: a declaration the library does
// not export fails to link here. Built as C++20 and C++23, through CMake and pkg-config.
#include <kvx/kvx.h>
#include <kvx/maker/Color.h>
#include <kvx/maker/KvxExport.h>
#include <kvx/maker/Logging.h>
#include <kvx/maker/MStlBase.h>
#include <kvx/operators/MStlOperatorKVX.h>
#include <kvx/units.h>
#include <kvx/version.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

// The packed version puts two decimal digits each to minor and patch: version 1.2.3 packs to
// 10203.
static_assert(KVX_VERSION ==
              KVX_VERSION_MAJOR * 10000 + KVX_VERSION_MINOR * 100 + KVX_VERSION_PATCH);

namespace {

// Counts progress callbacks. The export and import checks below require at least one call each.
struct Counter : IProgressDelegate {
    int calls = 0;
    void Progress(double) override { ++calls; }
};

// Deriving from MOperator proves its virtual interface can be overridden from outside the library.
// Operate succeeds only once a data pointer has been set.
struct Identity : MOperator<MStlBase> {
    bool Operate(std::shared_ptr<IProgressDelegate>) override {
        return GetDataPointer() != nullptr;
    }
};

// Reports the failing step on stderr. main returns its 1 as the exit code, and 2 when the output
// path is missing.
int Fail(const char* what) {
    std::fprintf(stderr, "headers: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string name = argv[1];
    // Each byte of the path is widened to one wchar_t.
    const std::wstring file(name.begin(), name.end());
    // The runtime version string must match the header's macro, so headers and library come from
    // one install.
    if (std::strcmp(kvx::Version(), KVX_VERSION_STRING) != 0) return Fail("version");

    // Colours and colour codes.
    Orvex::Common::Color color;
    // The value set with false must read back unchanged.
    MColor_COLORREF::SetCOLORREF(color, 0x01804020u, false);
    if (MColor_COLORREF::GetCOLORREF(color) != 0x01804020u) return Fail("COLORREF");
    const MStlColor orange{255, 128, 0, true};
    // Converting to a 16-bit code and back must keep the colour marked valid.
    if (ConvertFrom16BitValue(ConvertTo16BitValue(orange)).valid != true) return Fail("codes");

    // The mesh class, member by member.
    MStlBase mesh;
    mesh.Reserve(4, 2);
    const auto a = mesh.AddPoint(0, 0, 0), b = mesh.AddPoint(1000, 0, 0),
               c = mesh.AddPoint(0, 1000, 0);
    MStlTriangle* t = mesh.AddTriangle(a, b, c);
    t->SetColor(orange);
    // The points a, b, c run counterclockwise in the xy-plane. The cross product of (1000,0,0) and
    // (0,1000,0) points along +z, so normal[2] must be positive.
    t->CalculateNormal(mesh);
    double normal[3];
    t->GetNormal(normal);
    // The stored colour code must decode to the colour GetColor reports.
    if (normal[2] <= 0 || !t->HasColor() || !(t->GetColor() == ConvertFrom16BitValue(t->color)))
        return Fail("triangle");
    mesh.SetName(L"triangle");
    mesh.UpdateExtremes(true);
    // All three points have z equal to 0, so both z extremes are 0.
    if (mesh.GetXMax() != 1000 || mesh.GetYMax() != 1000 || mesh.GetZMin() != 0 ||
        mesh.GetXMin() != 0 || mesh.GetYMin() != 0 || mesh.GetZMax() != 0)
        return Fail("extremes");
    if (!mesh.HasColoredTriangles() || mesh.NumberOfPoints() != 3 || mesh.GetPoint(b).x != 1000)
        return Fail("mesh");
    MStlBase bulk;
    bulk.SetPoints({MStlPoint{0, 0, 0}, MStlPoint{1, 0, 0}, MStlPoint{0, 1, 0}});
    const std::uint32_t indices[] = {0, 1, 2};
    // Three indices make one triangle over the three bulk-set points.
    if (!bulk.SetTriangles(indices) || bulk.Points().size() != 3 || bulk.Triangles().size() != 1)
        return Fail("bulk");
    // The callback fills three indices per requested triangle, here reversed as 0, 2, 1, and
    // returns true to report success.
    if (!bulk.DecodeTriangles(1, [](std::uint32_t* out) {
            out[0] = 0, out[1] = 2, out[2] = 1;
            return true;
        }))
        return Fail("decode");
    for (auto it = bulk.BeginTriangle(); it != bulk.EndTriangle(); ++it)
        it->color = 0;
    MStlBase moved;
    bulk.MoveTo(moved, nullptr);
    moved.SetTriangleBufferSize(8);
    moved.ClearStl(true);
    Identity identity;
    identity.SetDataPointer(&moved);
    // ClearStl left no triangles, and Identity's Operate needs only its data pointer.
    if (!identity.Operate(nullptr) || moved.NumberOfTriangles() != 0) return Fail("operator");

    // The logger.
    int logged = 0;
    // The sink counts non-empty messages, so exactly one arrives from the single Log call.
    SetLogSink([&](const LogMessage& m) { logged += !m.GetText().empty(); });
    GetLogger().Log(LogMessage(L"<headers> a message"));
    MLogger& logger = GetLogger();
    // An empty sink detaches the lambda before `logged` goes out of scope.
    logger.SetSink({});
    if (logged != 1) return Fail("logger");

    // The operators, every setter and getter, and the unit record.
    Counter writing, reading;
    MStlOperatorKVXExport out;
    out.SetFileName(file);
    out.SetPassword(L"");
    out.SetSelfExtractingPath(L"");
    out.ExportTriangleColor(true);
    out.SetReproducible(true);
    out.SetProgressDelegate(&writing);
    out.AddStl(&mesh, L"triangle");
    // The data block goes first, so the unit record added next is the last block, at index 1.
    out.AddDataBlock({1, 2, 3});
    kvx::AddUnitRecord(out, 0.5, 25.4);
    if (!out.Operate() || out.GetExportResults() != MStlOperatorKVXExport::ExportOk ||
        writing.calls == 0)
        return Fail("export");

    MStlOperatorKVXImport in;
    in.SetFileName(file);
    in.SetPassword(L"");
    in.SetColorsNeeded(true);
    in.ImportTriangleColor(true);
    in.SetProgressDelegate(&reading);
    if (!in.Operate() || in.GetImportResults() != MStlOperatorKVXImport::ImportOk)
        return Fail("import");
    // Copy construction and copy assignment must both link.
    MStlOperatorKVXImport copy(in);
    copy = in;
    MStlBase back, again;
    if (in.GetNumberOfOutputStls() != 1 || in.GetStlNameAt(0) != L"triangle" ||
        !in.GetOutputStlAt(&again, 0) || !in.GetNextOutputStl(&back) || !in.GetIsCompleted() ||
        in.GetNumberOfOutputColors() != 1 || in.GetNumberOfDataBlocks() != 2 ||
        in.GetDataBlockSize(0) != 3 || in.GetDataBlock(0).size() != 3)
        return Fail("import results");
    (void)in.GetOutputColorAt(0);
    // The file holds one colour, so index 1 must throw std::out_of_range.
    try {
        (void)in.GetOutputColorAt(1);
        return Fail("colour index");
    } catch (const std::out_of_range&) {
    }
    // FindUnitRecord and GetUnits read the record written above, while the direct parse checks
    // MakeUnitRecord and ReadUnitRecord on their own.
    const auto record = kvx::FindUnitRecord(in);
    const kvx::Units units = kvx::GetUnits(in);
    const auto parsed = kvx::ReadUnitRecord(kvx::MakeUnitRecord(0.5, 25.4));
    if (!record || *record != 1 || !units.recorded || units.gridStepMm != 0.5 || !parsed ||
        parsed->StepInFileUnits() != 0.5 / 25.4 || reading.calls == 0)
        return Fail("units");
    std::printf("kvx %s (%d): every installed header\n", kvx::Version(), KVX_VERSION);
    return 0;
}
