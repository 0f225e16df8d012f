/*
 * Builds, parses and finds the ten-word unit record that carries the grid step and the mesh-file
 * unit among a file's data blocks. On export, AddUnitRecord appends the record that MakeUnitRecord
 * validates and packs. On import, FindUnitRecord checks only the importer's last data block.
 * GetUnits falls back to the default Units when that block is not a valid record.
 */
#include "operators/units.h"

#include <bit>
#include <cmath>
#include <stdexcept>

#include "operators/MStlOperatorKVX.h"

namespace kvx {

namespace {

constexpr unsigned short kMagic = 0x554B;
constexpr unsigned short kLayout = 1;
// Two header words, then four words for each of the two doubles.
constexpr std::size_t kWords = 10;

bool Sane(double mm) {
    return std::isfinite(mm) && mm >= kMinUnitLengthMm && mm <= kMaxUnitLengthMm;
}

void PutDouble(std::vector<unsigned short>& out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    // Word i holds bits 16i to 16i+15 of the double's bit pattern, so the least significant word
    // comes first.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned short>(bits >> (16 * i)));
}

double GetDouble(const unsigned short* words) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits |= std::uint64_t{words[i]} << (16 * i);
    return std::bit_cast<double>(bits);
}

}  // namespace

std::vector<unsigned short> MakeUnitRecord(double gridStepMm, double fileUnitMm) {
    if (!Sane(gridStepMm) || !Sane(fileUnitMm))
        throw std::invalid_argument("a unit record's lengths are finite, from 1e-12 to 1e12 mm");
    std::vector<unsigned short> out = {kMagic, kLayout};
    PutDouble(out, gridStepMm);
    PutDouble(out, fileUnitMm);
    return out;
}

std::optional<Units> ReadUnitRecord(const std::vector<unsigned short>& block) {
    // The values come from a file, so they are range-checked here just as MakeUnitRecord checks
    // them on the way in.
    if (block.size() != kWords || block[0] != kMagic || block[1] != kLayout) return std::nullopt;
    const double step = GetDouble(block.data() + 2), file = GetDouble(block.data() + 6);
    if (!Sane(step) || !Sane(file)) return std::nullopt;
    return Units{step, file, true};
}

std::optional<std::uint64_t> FindUnitRecord(MStlOperatorKVXImport& importer) {
    const std::uint64_t blocks = importer.GetNumberOfDataBlocks();
    // The size is checked first, so a large last block is never copied.
    if (blocks == 0 || importer.GetDataBlockSize(blocks - 1) != kWords) return std::nullopt;
    if (!ReadUnitRecord(importer.GetDataBlock(blocks - 1))) return std::nullopt;
    return blocks - 1;
}

Units GetUnits(MStlOperatorKVXImport& importer) {
    const std::optional<std::uint64_t> record = FindUnitRecord(importer);
    // FindUnitRecord has already validated this block, so dereferencing the parsed record cannot
    // meet an empty optional.
    return record ? *ReadUnitRecord(importer.GetDataBlock(*record)) : Units{};
}

void AddUnitRecord(MStlOperatorKVXExport& exporter, double gridStepMm, double fileUnitMm) {
    exporter.AddDataBlock(MakeUnitRecord(gridStepMm, fileUnitMm));
}

}  // namespace kvx
