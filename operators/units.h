// libkvx: the lengths a KVX file records, its unit record.
//
// KVX coordinates are 32-bit integers on a grid, and a mesh knows nothing of the grid's length.
// A writer that knows it adds a unit record as the file's last data block: the grid step (the
// length of one integer step) and the unit of the mesh files the meshes came from, both in
// millimetres. The record is part of the format (docs/format.md, "Unit record"):
//
//   word 0    0x554B ("KU", low byte first)
//   word 1    1, the layout version
//   words 2-5 the grid step in millimetres, an IEEE 754 double, least significant word first
//   words 6-9 the mesh-file unit in millimetres, likewise
//
// A block is the record only when it is exactly these 10 words with both lengths finite and
// between 1e-12 and 1e12 mm. Files without one are read with the assumed lengths: a 1 µm grid
// and millimetres. The importer hands the record out among the data blocks like any other; these
// functions tell which block it is. Reading a record is safe on untrusted input.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "maker/KvxExport.h"

class MStlOperatorKVXImport;
class MStlOperatorKVXExport;

namespace kvx {

// The lengths a unit record can hold, in millimetres.
inline constexpr double kMinUnitLengthMm = 1e-12;
inline constexpr double kMaxUnitLengthMm = 1e12;

struct Units {
    double gridStepMm = 0.001;  // one integer step, in millimetres
    double fileUnitMm = 1.0;    // one unit of the mesh files, in millimetres
    bool recorded = false;      // read from the file's record (false: the assumed lengths)

    // Coordinates in mesh-file units per integer step.
    double StepInFileUnits() const { return gridStepMm / fileUnitMm; }
};

// The record for these lengths, as a data block. Throws std::invalid_argument for a length that
// is not finite or not between 1e-12 and 1e12 mm.
KVX_API std::vector<unsigned short> MakeUnitRecord(double gridStepMm, double fileUnitMm);

// The lengths `block` records (`recorded` set), or nothing when it is not a unit record.
KVX_API std::optional<Units> ReadUnitRecord(const std::vector<unsigned short>& block);

// After a successful Operate: the index of the file's unit record among the importer's data
// blocks (the last block, when it is one), or nothing. Looks at no other block, and copies the
// last one only when it has the record's size.
KVX_API std::optional<std::uint64_t> FindUnitRecord(MStlOperatorKVXImport& importer);

// After a successful Operate: the file's lengths, recorded or assumed.
KVX_API Units GetUnits(MStlOperatorKVXImport& importer);

// Adds the record to an export as a data block. Add it after the other data blocks: readers
// take the last block as the record. Throws std::invalid_argument as MakeUnitRecord does.
KVX_API void AddUnitRecord(MStlOperatorKVXExport& exporter, double gridStepMm, double fileUnitMm);

}  // namespace kvx
