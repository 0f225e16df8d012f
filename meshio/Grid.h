// Between the mesh files' floating-point coordinates and KVX's 32-bit integer grid, for the kvx
// tool and the Python module alike.
//
// Two lengths are involved: the unit of the mesh files (millimetres unless told otherwise: mesh
// files carry no unit) and the grid step, the length of one integer step (1 µm unless told
// otherwise). Coordinates are rounded to the nearest step; one that does not fit a 32-bit
// integer is refused, never wrapped. KVX files record both lengths in their unit record
// (<kvx/units.h>), so that unpacking gives back the input's unit and scale.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MeshFormats.h"
#include "maker/MStlBase.h"
#include "units.h"

namespace kvx::meshio {

// A grid step or mesh-file unit that is not one (ParseUnit); the message names the option.
class UnitError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A coordinate that does not fit the grid (ToGrid); the message names the file and the value.
class GridError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GridUnit {
    double stepMm = 0.001;  // one integer step
    std::string text = "1um";
    double fileUnitMm = 1.0;  // one unit of the mesh files
    std::string fileUnit = "mm";
    bool recorded = false;  // the lengths come from the KVX file's own record
    // One grid step in mesh-file units.
    double Step() const { return stepMm / fileUnitMm; }
};

// `grid`: "0.001" (mesh-file units), or a length with a suffix: "1um", "10nm", "0.01mm", "1cm",
// "1m", "1in", "1ft". `fileUnit`: mm, cm, m, in or ft. Throws UnitError for anything else,
// zero, negative or not finite.
GridUnit ParseUnit(const std::string& grid, const std::string& fileUnit);
// The lengths of a unit record (or the assumed ones), with their texts: the file unit by its
// name when it is one of mm, cm, m, in, ft.
GridUnit FromUnits(const kvx::Units& units);

// What rounding to the grid did to a mesh.
struct GridReport {
    std::uint64_t mergedPoints = 0;        // distinct input points that met another on the grid
    std::uint64_t collapsedTriangles = 0;  // triangles with 3 distinct points that lost one
    std::uint64_t triangles = 0;
};

// Rounds the points to the grid and merges points that land on the same grid point. Throws
// GridError naming `file` when a coordinate does not fit, MeshError for an inconsistent mesh.
GridReport ToGrid(const meshio::FloatMesh& in, const GridUnit& unit, const std::string& file,
                  MStlBase& out);

// The mesh in mesh-file units (colour codes are the same layout on both sides).
meshio::FloatMesh FromGrid(const MStlBase& mesh, const GridUnit& unit, bool colors);

// "1um", "0.5mm", "25.4um" for a length in millimetres.
std::string LengthText(double mm);

}  // namespace kvx::meshio
