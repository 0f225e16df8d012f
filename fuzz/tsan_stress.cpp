// Concurrency stress, for ThreadSanitizer (scripts/tsan_stress.sh). Importers on kImporters
// threads read damaged copies of the files in DIR... (bit flips, truncations, inserted bytes; one
// seeded generator per thread; each folder as often as the others), each copy in a file of its
// thread's own, and now and then one of the files themselves, which other threads may be reading
// at the same time; each importer is sometimes run again on another file. One more thread exports
// meshes of its own making and reads them back. All of it until SECONDS have passed.
//
// What must hold: an import succeeds exactly when its result is ImportOk, hands out nothing after
// a failure, and a success hands out sound meshes (every point index in range) with as many
// values in each data block as it says; progress is heard only on the thread that runs Operate,
// from 0 to 1 without going back. An export succeeds and reads back with the same meshes,
// triangle counts, names and data blocks. A broken rule aborts; ThreadSanitizer reports races.
//
//   kvx_tsan_stress SECONDS SEED DIR...
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/CheckedProgress.h"
#include "maker/Logging.h"
#include "maker/MStlBase.h"
#include "maker/ReadBudget.h"
#include "maker/Text.h"
#include "operators/ImportLimits.h"
#include "operators/MStlOperatorKVX.h"
#include "operators/units.h"

namespace {

using Import = MStlOperatorKVXImport;
using Export = MStlOperatorKVXExport;
using Clock = std::chrono::steady_clock;

constexpr int kImporters = 4;
constexpr std::uintmax_t kLargestInput = 64 * 1024;  // larger files are left out

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "tsan_stress: %s\n", what.c_str());
    std::abort();
}

struct Input {
    std::string path;
    std::string bytes;
};

// The files of each folder, sorted by name; folders without any are left out.
std::vector<std::vector<Input>> Load(int argc, char** argv) {
    std::vector<std::vector<Input>> folders;
    for (int i = 3; i < argc; ++i) {
        std::vector<Input> inputs;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            std::error_code ec;
            if (!entry.is_regular_file(ec) || entry.file_size(ec) > kLargestInput) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            inputs.push_back({entry.path().string(), {std::istreambuf_iterator<char>(in), {}}});
        }
        std::sort(inputs.begin(), inputs.end(),
                  [](const Input& a, const Input& b) { return a.path < b.path; });
        if (!inputs.empty()) folders.push_back(std::move(inputs));
    }
    return folders;
}

std::string Scratch(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kvx-tsan-stress-" +
           std::to_string(::getpid()) + "-" + name + ".kvx";
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) Fail("cannot write " + path);
}

// Up to four kinds of damage, or none.
std::string Mutate(std::string bytes, std::mt19937_64& rng) {
    const int changes = static_cast<int>(rng() % 5);
    for (int c = 0; c < changes && !bytes.empty(); ++c) {
        const std::size_t at = rng() % bytes.size();
        switch (rng() % 4) {
            case 0:
                bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
                break;
            case 1:
                bytes.resize(at);
                break;
            case 2:
                bytes.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng())));
                break;
            default:
                bytes[at] = static_cast<char>(rng());
                break;
        }
    }
    return bytes;
}

struct Counts {
    std::uint64_t imports = 0, succeeded = 0, triangles = 0, exports = 0;
};

// Takes everything out of an importer that has run; the triangles handed out.
std::uint64_t TakeAll(Import& importer, bool ok, std::mt19937_64& rng) {
    if (ok != (importer.GetImportResults() == Import::ImportOk)) Fail("result and return differ");
    const unsigned long meshes = importer.GetNumberOfOutputStls();
    if (!ok) {
        if (meshes + importer.GetNumberOfDataBlocks() != 0) Fail("output after a failure");
        return 0;
    }
    std::uint64_t triangles = 0;
    MStlBase mesh;
    for (unsigned long i = 0; i < meshes; ++i) {
        if (!importer.GetNextOutputStl(&mesh)) continue;
        for (const MStlTriangle& t : mesh.Triangles())
            for (const std::uint32_t p : t.points)
                if (p >= mesh.NumberOfPoints()) Fail("a point index out of range");
        triangles += mesh.NumberOfTriangles();
    }
    if (meshes > 0 && rng() % 4 == 0) (void)importer.GetOutputStlAt(&mesh, rng() % meshes);
    for (unsigned long i = 0; i < importer.GetNumberOfOutputColors(); ++i)
        (void)importer.GetOutputColorAt(i);
    for (std::uint64_t b = 0; b < importer.GetNumberOfDataBlocks(); ++b)
        if (importer.GetDataBlock(b).size() != importer.GetDataBlockSize(b))
            Fail("a data block of another size than it says");
    (void)kvx::GetUnits(importer);
    return triangles;
}

void ImportLoop(int index, std::uint64_t seed, Clock::time_point end,
                const std::vector<std::vector<Input>>& folders, Counts& counts) {
    std::mt19937_64 rng(seed * 1000003 + static_cast<std::uint64_t>(index));
    const std::string own = Scratch("import-" + std::to_string(index));
    CheckedProgress progress([](const char* what) { Fail(what); });
    while (Clock::now() < end) {
        Import importer;
        importer.SetProgressDelegate(&progress);
        importer.SetPassword(rng() % 2 ? L"pw" : L"");
        importer.SetColorsNeeded(rng() % 2);
        importer.ImportTriangleColor(rng() % 2);
        // One run, or two in a row on the same importer.
        for (int run = 0, runs = 1 + static_cast<int>(rng() % 2); run < runs; ++run) {
            // Each folder as often as the others, whatever the number of its files.
            const std::vector<Input>& inputs = folders[rng() % folders.size()];
            const Input& input = inputs[rng() % inputs.size()];
            std::string path = input.path;  // shared with the other threads, read only
            if (rng() % 8 != 0) {
                path = own;
                WriteFile(path, Mutate(input.bytes, rng));
            }
            importer.SetFileName(CharacterSetConversions::String<wchar_t>(path));
            const bool ok = progress.Run(importer);
            ++counts.imports;
            counts.succeeded += ok;
            counts.triangles += TakeAll(importer, ok, rng);
        }
    }
    ::unlink(own.c_str());
}

// A bumpy grid of its own for each round, coloured in bands or not.
MStlBase Grid(int n, bool colored, int offset) {
    MStlBase mesh;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            mesh.AddPoint(offset + 100 * x, 100 * y, (x * 7 + y * 3 + offset) % 11);
    const auto at = [n](int x, int y) { return static_cast<std::uint32_t>(y * (n + 1) + x); };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const auto color = static_cast<std::uint16_t>(colored ? 0x8000 | (y * 0x421) : 0);
            mesh.AddTriangle(at(x, y), at(x + 1, y), at(x + 1, y + 1))->color = color;
            mesh.AddTriangle(at(x, y), at(x + 1, y + 1), at(x, y + 1))->color = color;
        }
    return mesh;
}

void ExportLoop(std::uint64_t seed, Clock::time_point end, Counts& counts) {
    std::mt19937_64 rng(seed * 1000003 + kImporters);
    const std::string path = Scratch("export");
    const std::wstring name = CharacterSetConversions::String<wchar_t>(path);
    CheckedProgress progress([](const char* what) { Fail(what); });
    for (int round = 0; Clock::now() < end; ++round) {
        const bool colored = rng() % 2;
        std::vector<MStlBase> meshes;
        for (int m = 0, count = 1 + static_cast<int>(rng() % 3); m < count; ++m)
            meshes.push_back(Grid(1 + static_cast<int>(rng() % 24), colored, round + 1000 * m));
        std::vector<std::vector<unsigned short>> blocks(rng() % 3);
        for (auto& block : blocks) {
            block.resize(rng() % 64);
            for (auto& value : block)
                value = static_cast<unsigned short>(rng());
        }
        if (rng() % 2) blocks.push_back(kvx::MakeUnitRecord(0.001 * (1 + rng() % 1000), 1.0));
        const std::wstring password = rng() % 2 ? L"pw" + std::to_wstring(round) : L"";
        Export out;
        out.SetFileName(name);
        out.SetPassword(password);
        out.ExportTriangleColor(colored);
        out.SetReproducible(rng() % 2);
        out.SetProgressDelegate(&progress);
        for (std::size_t m = 0; m < meshes.size(); ++m)
            out.AddStl(&meshes[m], L"mesh " + std::to_wstring(m));
        for (const auto& block : blocks)
            out.AddDataBlock(block);
        if (!progress.Run(out))
            Fail("export failed: " + std::to_string(static_cast<int>(out.GetExportResults())));
        Import in;
        in.SetFileName(name);
        in.SetPassword(password);
        in.ImportTriangleColor(colored);
        if (!in.Operate() || in.GetNumberOfOutputStls() != meshes.size() ||
            in.GetNumberOfDataBlocks() != blocks.size())
            Fail("an export does not read back");
        MStlBase back;
        for (std::size_t m = 0; m < meshes.size(); ++m)
            if (!in.GetNextOutputStl(&back) || back.GetName() != L"mesh " + std::to_wstring(m) ||
                back.NumberOfTriangles() != meshes[m].NumberOfTriangles())
                Fail("an exported mesh does not read back");
        for (std::size_t b = 0; b < blocks.size(); ++b)
            if (in.GetDataBlock(b) != blocks[b]) Fail("an exported data block does not read back");
        ++counts.exports;
    }
    ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: kvx_tsan_stress SECONDS SEED DIR...\n");
        return 2;
    }
    const auto seconds = std::strtoull(argv[1], nullptr, 10);
    const auto seed = std::strtoull(argv[2], nullptr, 10);
    const std::vector<std::vector<Input>> folders = Load(argc, argv);
    if (folders.empty()) {
        std::fprintf(stderr, "tsan_stress: no input files\n");
        return 2;
    }
    SetLogSink([](const LogMessage&) {});  // failures are expected; keep the output quiet
    // Four imports at once under ThreadSanitizer: each within a file's 64 MiB floor.
    KvxInternal::SetImportBudgetCap(MReadBudget::kFloor);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<Counts> counts(kImporters + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kImporters; ++i)
        threads.emplace_back(ImportLoop, i, seed, end, std::cref(folders), std::ref(counts[i]));
    threads.emplace_back(ExportLoop, seed, end, std::ref(counts[kImporters]));
    for (std::thread& t : threads)
        t.join();
    std::size_t files = 0;
    for (const auto& inputs : folders)
        files += inputs.size();
    Counts all;
    for (const Counts& c : counts) {
        all.imports += c.imports;
        all.succeeded += c.succeeded;
        all.triangles += c.triangles;
        all.exports += c.exports;
    }
    std::printf(
        "tsan_stress: %zu input files, %llu imports (%llu succeeded, %llu triangles handed out), "
        "%llu exports read back, in %llu s (seed %llu)\n",
        files, static_cast<unsigned long long>(all.imports),
        static_cast<unsigned long long>(all.succeeded),
        static_cast<unsigned long long>(all.triangles),
        static_cast<unsigned long long>(all.exports), static_cast<unsigned long long>(seconds),
        static_cast<unsigned long long>(seed));
    return 0;
}
