// Fuzz target: the public import end to end. The input is written to a file and imported with
// every combination of the colour options (and a password when the first byte is odd); every
// mesh, colour and data block is taken out. A reported success must hold sound meshes.
//
// Every import has a progress delegate, which must hear fractions from 0 to 1 that never go back,
// at most 101 of them, only during Operate and on its thread, the last one 1 when it succeeds.
//
// The input is also split in two, at the last KVX magic word after its first byte (at its
// middle when there is none), and each part written to a file of its own: one importer reads the
// first, everything is taken out, then it is given the second and run again. What it gives for
// the second (result, meshes with their names, triangles and points, colours, data blocks) must
// be what a fresh importer gives for that file.
//
// A file whose meshes hold more than kAllOptionsTriangles triangles in all is imported with one
// combination only (the last byte picks which), its meshes are taken out once, and the split is
// not tried; nor is the second part read afresh when the first gave such meshes. Any file may
// hold meshes up to the budget's 64 MiB floor, about 270,000 triangles, and importing those
// several times with the sanitizers takes longer than the fuzzer's 5 s for one input, though the
// file is sound.
//
// Imports run under a budget capped at that floor (operators/ImportLimits.h): the budget of a
// file of N bytes is 64 MiB + 1024 x N, which for inputs of a few hundred KB lets a sound file
// take, with the sanitizers' overhead, more than the fuzzer's 512 MB.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/CheckedProgress.h"
#include "maker/Logging.h"
#include "maker/MStlBase.h"
#include "maker/ReadBudget.h"
#include "maker/Text.h"
#include "operators/ImportLimits.h"
#include "operators/MStlOperatorKVX.h"

namespace {

constexpr std::size_t kAllOptionsTriangles = std::size_t{1} << 16;

using Import = MStlOperatorKVXImport;

[[noreturn]] void Abort(const char*) {
    std::abort();
}

// Imports under the progress contract; a failure must hand out nothing.
bool Operate(CheckedProgress& progress, Import& importer) {
    const bool ok = progress.Run(importer);
    if (ok != (importer.GetImportResults() == Import::ImportOk)) std::abort();
    if (!ok && importer.GetNumberOfOutputStls() + importer.GetNumberOfDataBlocks() +
                       importer.GetNumberOfOutputColors() !=
                   0)
        std::abort();
    return ok;
}

void CheckSound(const MStlBase& mesh) {
    for (const MStlTriangle& t : mesh.Triangles())
        for (const std::uint32_t p : t.points)
            if (p >= mesh.NumberOfPoints()) std::abort();
}

// Everything one run of an importer gives.
struct Output {
    Import::EImportResults result = Import::ImportNotRun;
    std::vector<std::wstring> names;
    std::vector<std::size_t> triangles, points;
    std::vector<Orvex::Common::Color> colors;
    std::vector<std::vector<unsigned short>> blocks;
    std::size_t allTriangles = 0;

    bool operator==(const Output&) const = default;
};

// Takes everything out of an importer that has run (each mesh once).
Output TakeAll(Import& importer) {
    Output out;
    out.result = importer.GetImportResults();
    if (out.result != Import::ImportOk) return out;
    const unsigned long meshes = importer.GetNumberOfOutputStls();
    MStlBase mesh;
    for (unsigned long i = 0; i < meshes; ++i) {
        const std::wstring name = importer.GetStlNameAt(i);
        if (!importer.GetNextOutputStl(&mesh)) {
            out.names.push_back(L"(not handed out) " + name);
            continue;
        }
        CheckSound(mesh);
        if (mesh.GetName() != name) std::abort();
        out.names.push_back(name);
        out.triangles.push_back(mesh.NumberOfTriangles());
        out.points.push_back(mesh.NumberOfPoints());
        out.allTriangles += mesh.NumberOfTriangles();
    }
    if (importer.GetNextOutputStl(&mesh)) std::abort();  // past the last one
    for (unsigned long i = 0; i < importer.GetNumberOfOutputColors(); ++i)
        out.colors.push_back(importer.GetOutputColorAt(i));
    for (std::uint64_t b = 0; b < importer.GetNumberOfDataBlocks(); ++b) {
        out.blocks.push_back(importer.GetDataBlock(b));
        if (out.blocks.back().size() != importer.GetDataBlockSize(b)) std::abort();
    }
    return out;
}

std::wstring Write(const std::string& path, const std::uint8_t* data, std::size_t size) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return CharacterSetConversions::String<wchar_t>(path);
}

void Configure(Import& importer, const std::wstring& name, bool password, int options) {
    importer.SetFileName(name);
    if (password) importer.SetPassword(L"pw");
    importer.SetColorsNeeded(options & 1);
    importer.ImportTriangleColor(options & 2);
}

// Where the input splits in two: the last KVX magic word after the first byte, or the middle.
std::size_t SplitPoint(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t at = bytes.rfind("QOR");
    return at != std::string_view::npos && at > 0 ? at : size / 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        SetLogSink([](const LogMessage&) {});  // failures are expected; keep the output quiet
        KvxInternal::SetImportBudgetCap(MReadBudget::kFloor);
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/kvx-fuzz-import-" +
               std::to_string(::getpid());
    }();
    const std::wstring whole = Write(path + ".kvx", data, size);
    const bool password = size > 0 && (data[0] & 1);
    const int first = size > 0 ? data[size - 1] & 3 : 0;
    CheckedProgress progress(&Abort);
    bool large = false;
    for (int k = 0; k < 4 && !large; ++k) {
        Import importer;
        Configure(importer, whole, password, (first + k) & 3);
        importer.SetProgressDelegate(&progress);
        if (!Operate(progress, importer)) continue;
        const unsigned long meshes = importer.GetNumberOfOutputStls();
        const Output out = TakeAll(importer);
        large = out.allTriangles > kAllOptionsTriangles;
        // Taken again, by index.
        MStlBase mesh;
        if (!large && meshes > 0 && importer.GetOutputStlAt(&mesh, meshes - 1)) CheckSound(mesh);
    }
    ::unlink((path + ".kvx").c_str());
    if (large) return 0;

    // Two files in a row with one importer, against a fresh importer for the second.
    const std::size_t split = SplitPoint(data, size);
    const std::wstring a = Write(path + "-a.kvx", data, split);
    const std::wstring b = Write(path + "-b.kvx", data + split, size - split);
    Import reused;
    Configure(reused, a, password, first);
    reused.SetProgressDelegate(&progress);
    Operate(progress, reused);
    if (TakeAll(reused).allTriangles <= kAllOptionsTriangles) {
        reused.SetFileName(b);
        Operate(progress, reused);
        const Output second = TakeAll(reused);
        if (second.allTriangles <= kAllOptionsTriangles) {
            Import fresh;
            Configure(fresh, b, password, first);
            fresh.SetProgressDelegate(&progress);
            Operate(progress, fresh);
            if (!(TakeAll(fresh) == second)) std::abort();
        }
    }
    ::unlink((path + "-a.kvx").c_str());
    ::unlink((path + "-b.kvx").c_str());
    return 0;
}
