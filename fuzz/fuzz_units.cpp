// Fuzz target: the unit record (operators/units.h). The input, read as 16-bit values (low byte
// first; an odd last byte is left over), is a data block. ReadUnitRecord must accept exactly the
// blocks of 10 values with the magic word, layout 1 and two finite lengths from 1e-12 to 1e12 mm,
// and MakeUnitRecord of what it reads must give back the same 10 values. Of a block of 10 values
// or more, the two lengths in the record's places (values 2-5 and 6-9) also go to MakeUnitRecord
// whatever the rest says: it refuses them exactly when one is not such a length, or gives a
// record that reads back bit for bit.
//
// Blocks of the record's size that start with its magic word also go through a file: a one-mesh
// file with the block as its last data block (or, when a byte is left over, followed by one
// more), written with the exporter and imported. The import must succeed and hand the blocks back
// unchanged, and FindUnitRecord and GetUnits must say what ReadUnitRecord says of the last block.
// (Other blocks are not written: an export costs some milliseconds here, and FindUnitRecord
// refuses a last block of another size on its size alone.)
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "maker/Logging.h"
#include "maker/MStlBase.h"
#include "maker/Text.h"
#include "operators/MStlOperatorKVX.h"
#include "operators/units.h"

namespace {

bool Sane(double mm) {
    return std::isfinite(mm) && mm >= 1e-12 && mm <= 1e12;
}

double DoubleAt(const std::vector<unsigned short>& words, std::size_t at) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i)
        bits |= std::uint64_t{words[at + i]} << (16 * i);
    return std::bit_cast<double>(bits);
}

bool SameUnits(const kvx::Units& a, const kvx::Units& b) {
    return std::bit_cast<std::uint64_t>(a.gridStepMm) ==
               std::bit_cast<std::uint64_t>(b.gridStepMm) &&
           std::bit_cast<std::uint64_t>(a.fileUnitMm) ==
               std::bit_cast<std::uint64_t>(b.fileUnitMm) &&
           a.recorded == b.recorded;
}

// What the library reads from `block`, checked against the layout.
std::optional<kvx::Units> CheckRecord(const std::vector<unsigned short>& block) {
    const std::optional<kvx::Units> units = kvx::ReadUnitRecord(block);
    const bool shaped = block.size() == 10 && block[0] == 0x554B && block[1] == 1;
    const bool sane = shaped && Sane(DoubleAt(block, 2)) && Sane(DoubleAt(block, 6));
    if (units.has_value() != sane) std::abort();
    if (!units) return units;
    if (!units->recorded || !Sane(units->gridStepMm) || !Sane(units->fileUnitMm)) std::abort();
    if (!SameUnits(*units, kvx::Units{DoubleAt(block, 2), DoubleAt(block, 6), true})) std::abort();
    if (kvx::MakeUnitRecord(units->gridStepMm, units->fileUnitMm) != block) std::abort();
    const double step = units->StepInFileUnits();
    if (!std::isfinite(step) || step <= 0) std::abort();
    return units;
}

// MakeUnitRecord of any two doubles: refused exactly when one is not a sane length.
void CheckMake(double gridStepMm, double fileUnitMm) {
    std::vector<unsigned short> record;
    try {
        record = kvx::MakeUnitRecord(gridStepMm, fileUnitMm);
    } catch (const std::invalid_argument&) {
        if (Sane(gridStepMm) && Sane(fileUnitMm)) std::abort();
        return;
    }
    if (!Sane(gridStepMm) || !Sane(fileUnitMm)) std::abort();
    const std::optional<kvx::Units> back = CheckRecord(record);
    if (!back || !SameUnits(*back, kvx::Units{gridStepMm, fileUnitMm, true})) std::abort();
}

const std::string& ScratchPath() {
    static const std::string path = [] {
        SetLogSink([](const LogMessage&) {});
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/kvx-fuzz-units-" +
               std::to_string(::getpid()) + ".kvx";
    }();
    return path;
}

void CheckThroughFile(const std::vector<unsigned short>& block, bool followed) {
    static MStlBase* mesh = [] {
        auto* m = new MStlBase;
        m->AddPoint(0, 0, 0);
        m->AddPoint(1000, 0, 0);
        m->AddPoint(0, 1000, 0);
        m->AddPoint(0, 0, 1000);
        m->AddTriangle(0, 1, 2);
        m->AddTriangle(0, 2, 3);
        return m;
    }();
    const std::vector<unsigned short> other = {7};
    std::vector<std::vector<unsigned short>> blocks = {block};
    if (followed) blocks.push_back(other);
    const std::string& path = ScratchPath();
    const std::wstring name = CharacterSetConversions::String<wchar_t>(path);
    MStlOperatorKVXExport exporter;
    exporter.SetFileName(name);
    exporter.SetReproducible(true);
    exporter.AddStl(mesh, L"mesh");
    for (const auto& b : blocks)
        exporter.AddDataBlock(b);
    if (!exporter.Operate()) {
        std::fprintf(stderr, "fuzz_units: cannot write %s (%d)\n", path.c_str(),
                     static_cast<int>(exporter.GetExportResults()));
        std::abort();
    }
    MStlOperatorKVXImport importer;
    importer.SetFileName(name);
    if (!importer.Operate() || importer.GetNumberOfOutputStls() != 1 ||
        importer.GetNumberOfDataBlocks() != blocks.size())
        std::abort();
    for (std::uint64_t b = 0; b < blocks.size(); ++b)
        if (importer.GetDataBlockSize(b) != blocks[b].size() ||
            importer.GetDataBlock(b) != blocks[b])
            std::abort();
    const std::optional<kvx::Units> expected = CheckRecord(blocks.back());
    const std::optional<std::uint64_t> found = kvx::FindUnitRecord(importer);
    if (found.has_value() != expected.has_value()) std::abort();
    if (found && *found != blocks.size() - 1) std::abort();
    if (!SameUnits(kvx::GetUnits(importer), expected ? *expected : kvx::Units{})) std::abort();
    ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned short> block(size / 2);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned short>(data[2 * i] | data[2 * i + 1] << 8);
    CheckRecord(block);
    if (block.size() >= 10) CheckMake(DoubleAt(block, 2), DoubleAt(block, 6));
    if (block.size() == 10 && block[0] == 0x554B) CheckThroughFile(block, size % 2 != 0);
    return 0;
}
