/*
 * Converts between floating-point meshes and the integer grid. ParseUnit and FromUnits build a
 * GridUnit, one from option texts and one from a unit record. ToGrid multiplies each coordinate by
 * fileUnitMm / stepMm and rounds it, then merges points that land on the same grid point
 * (meshoptimizer) and reports what that merging lost. FromGrid multiplies grid coordinates back by
 * Step(). LengthText gives the texts that GridUnit and the error messages carry.
 */
#include "Grid.h"

#include <meshoptimizer.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace kvx::meshio {

namespace {

// A length with one of these suffixes, or a plain number (`plain` millimetres per unit).
std::optional<double> ParseLength(const std::string& text, double plain) {
    static constexpr struct {
        const char* suffix;
        double millimetres;
    } kSuffixes[] = {{"nm", 1e-6}, {"um", 1e-3}, {"\u00b5m", 1e-3}, {"mm", 1.0},
                     {"cm", 10.0}, {"in", 25.4}, {"ft", 304.8},     {"m", 1000.0}};
    std::string number = text;
    double scale = plain;
    // The first suffix that matches wins, so "m" comes last: "mm", "um", "µm", "nm" and "cm" all
    // end in "m" and must be tried before it. A suffix is stripped only when a number is left, so
    // a bare "m" is kept whole and fails in stod.
    for (const auto& s : kSuffixes) {
        const std::string suffix = s.suffix;
        if (number.size() > suffix.size() &&
            number.compare(number.size() - suffix.size(), suffix.size(), suffix) == 0) {
            number.resize(number.size() - suffix.size());
            scale = s.millimetres;
            break;
        }
    }
    // Example: "10nm" leaves "10" at scale 1e-6, giving 1e-5 mm; "0.001" keeps `plain`, so with
    // inches as the file unit it gives 0.0254 mm.
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(number, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The value is refused on any trailing text (used short of the size; "1 um" leaves "1 " after
    // the suffix) and on a stod failure (used forced to 0). Zero, negative numbers and NaN fail
    // !(value > 0), and an infinite product fails isfinite.
    if (used == 0 || used != number.size() || !std::isfinite(value * scale) || !(value > 0))
        return std::nullopt;
    return value * scale;
}

}  // namespace

GridUnit ParseUnit(const std::string& grid, const std::string& fileUnit) {
    static constexpr struct {
        const char* name;
        double millimetres;
    } kFileUnits[] = {{"mm", 1.0}, {"cm", 10.0}, {"m", 1000.0}, {"in", 25.4}, {"ft", 304.8}};
    GridUnit unit;
    bool known = false;
    for (const auto& u : kFileUnits)
        if (fileUnit == u.name) {
            unit.fileUnitMm = u.millimetres;
            unit.fileUnit = u.name;
            known = true;
        }
    if (!known) throw UnitError("--file-unit: '" + fileUnit + "' is not one of mm, cm, m, in, ft");
    // A plain number is read in file units, so the file unit must be known before the grid is
    // parsed.
    const std::optional<double> step = ParseLength(grid, unit.fileUnitMm);
    if (!step)
        throw UnitError("--grid: '" + grid +
                        "' is not a positive length (for example 1um, 10nm, 0.01mm or 0.001)");
    // Checked here, before any input is read, as what a unit record can hold.
    if (*step < kvx::kMinUnitLengthMm || *step > kvx::kMaxUnitLengthMm)
        throw UnitError("--grid: '" + grid + "' is not a grid step from 1e-12 to 1e12 mm");
    unit.stepMm = *step;
    unit.text = grid;
    return unit;
}

std::string LengthText(double mm) {
    const auto text = [](double value, const char* suffix) {
        char out[64];
        std::snprintf(out, sizeof out, "%.6g%s", value, suffix);
        return std::string(out);
    };
    if (mm < 1e-3) return text(mm * 1e6, "nm");
    if (mm < 1.0) return text(mm * 1e3, "um");
    if (mm < 1000.0) return text(mm, "mm");
    return text(mm / 1000.0, "m");
}

GridReport ToGrid(const meshio::FloatMesh& in, const GridUnit& unit, const std::string& file,
                  MStlBase& out) {
    const std::size_t count = in.points.size() / 3;
    std::vector<MStlPoint> grid(count);
    // Multiplying by this gives the count of grid steps. With the defaults it is 1 / 0.001 = 1000,
    // so 0.25 mm becomes 250; under the default rounding mode a half goes to the even neighbour.
    const double inverse = unit.fileUnitMm / unit.stepMm;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t c[3];
        for (int k = 0; k < 3; ++k) {
            const double v = std::nearbyint(static_cast<double>(in.points[3 * i + k]) * inverse);
            // Written as a negated range test so that a NaN fails too. The message gives the
            // largest coordinate in file units, 2147483647 × Step().
            if (!(v >= lo && v <= hi)) {
                char what[200];
                std::snprintf(what, sizeof what,
                              "%s: coordinate %g does not fit the grid of %s steps (at most "
                              "%.6g %s); choose a larger --grid",
                              file.c_str(), static_cast<double>(in.points[3 * i + k]),
                              unit.text.c_str(), hi * unit.Step(), unit.fileUnit.c_str());
                throw GridError(what);
            }
            c[k] = static_cast<std::int32_t>(v);
        }
        grid[i] = MStlPoint{c[0], c[1], c[2]};
    }
    // Points that meet on the grid become one point.
    std::vector<std::uint32_t> remap(count);
    // Without an index buffer, each grid point is compared by its bytes: `unique` is the count of
    // distinct grid points, and remap[i] is the new index of input point i.
    const std::size_t unique = meshopt_generateVertexRemap(remap.data(), nullptr, count,
                                                           grid.data(), count, sizeof(MStlPoint));
    std::vector<MStlPoint> points(unique);
    meshopt_remapVertexBuffer(points.data(), grid.data(), count, sizeof(MStlPoint), remap.data());
    // Swapping with an empty vector frees the rounded copy before the counting below.
    std::vector<MStlPoint>().swap(grid);

    // What the rounding cost: the input's distinct positions (-0 counts as 0) against the
    // grid's, and the triangles that had three distinct corners and lost one.
    GridReport report;
    report.triangles = in.indices.size() / 3;
    // Points that the grid joined were all at one position already (the usual case: the input
    // repeats corners, a fine grid keeps the rest apart): nothing was lost, and the input's
    // positions need not be counted. One pass against the first point of each grid point.
    bool joined = false;
    // The scan stops at the first grid point that gathers two different float positions. Example
    // at 1 µm: 0 and 0.0004 both round to 0, so `joined` is set.
    if (unique < count) {
        const auto same = [&](std::size_t a, std::size_t b) {
            for (int k = 0; k < 3; ++k)
                if (in.points[3 * a + k] + 0.0f != in.points[3 * b + k] + 0.0f) return false;
            return true;
        };
        std::vector<std::uint32_t> first(unique, 0xFFFFFFFFu);
        for (std::size_t i = 0; i < count && !joined; ++i) {
            std::uint32_t& f = first[remap[i]];
            if (f == 0xFFFFFFFFu)
                f = static_cast<std::uint32_t>(i);
            else
                joined = !same(f, i);
        }
    }
    if (joined) {
        std::vector<float> exact(in.points.size());
        for (std::size_t i = 0; i < exact.size(); ++i)
            exact[i] = in.points[i] + 0.0f;
        std::vector<std::uint32_t> before(count);
        const std::size_t distinct = meshopt_generateVertexRemap(
            before.data(), nullptr, count, exact.data(), count, 3 * sizeof(float));
        // Each distinct float position goes to one grid point, so distinct ≥ unique. In the
        // example, 2 positions onto 1 grid point gives 1.
        report.mergedPoints = distinct - unique;
        if (report.mergedPoints > 0)
            for (std::size_t t = 0; t + 2 < in.indices.size(); t += 3) {
                const std::uint32_t a = in.indices[t], b = in.indices[t + 1], c = in.indices[t + 2];
                if (a >= count || b >= count || c >= count) continue;  // refused below
                const bool distinctBefore =
                    before[a] != before[b] && before[b] != before[c] && before[a] != before[c];
                const bool distinctAfter =
                    remap[a] != remap[b] && remap[b] != remap[c] && remap[a] != remap[c];
                // A triangle counts only when its corners were three distinct positions before
                // rounding and fewer after; one that was already degenerate is not counted.
                report.collapsedTriangles += distinctBefore && !distinctAfter;
            }
    }

    std::vector<std::uint32_t> indices(in.indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = in.indices[i] < count ? remap[in.indices[i]] : 0xFFFFFFFFu;
    out.ClearStl(true);
    out.SetPoints(std::move(points));
    if (!out.SetTriangles(indices, in.colors))
        throw MeshError(file + ": inconsistent mesh (bad point index or colour count)");
    return report;
}

meshio::FloatMesh FromGrid(const MStlBase& mesh, const GridUnit& unit, bool colors) {
    meshio::FloatMesh out;
    const double step = unit.Step();
    out.points.reserve(3 * mesh.NumberOfPoints());
    for (const MStlPoint& p : mesh.Points()) {
        // Each int32 is widened to double and multiplied before the narrowing to float. Example:
        // 1234 steps at 1 µm in mm gives 1.234.
        out.points.push_back(static_cast<float>(p.x * step));
        out.points.push_back(static_cast<float>(p.y * step));
        out.points.push_back(static_cast<float>(p.z * step));
    }
    out.indices.reserve(3 * mesh.NumberOfTriangles());
    for (const MStlTriangle& t : mesh.Triangles())
        out.indices.insert(out.indices.end(), t.points, t.points + 3);
    // The output colours stay empty unless they are asked for and the mesh has coloured triangles.
    if (colors && mesh.HasColoredTriangles()) {
        out.colors.reserve(mesh.NumberOfTriangles());
        for (const MStlTriangle& t : mesh.Triangles())
            out.colors.push_back(t.color);
    }
    return out;
}

GridUnit FromUnits(const kvx::Units& units) {
    GridUnit unit;
    unit.stepMm = units.gridStepMm;
    unit.text = LengthText(units.gridStepMm);
    unit.fileUnitMm = units.fileUnitMm;
    unit.fileUnit = LengthText(units.fileUnitMm);
    // The LengthText form ("25.4mm") is replaced by a unit name only on exact equality, so 304.8
    // becomes "ft" and 2.0 stays "2mm".
    for (const auto& [name, mm] :
         {std::pair{"mm", 1.0}, std::pair{"cm", 10.0}, std::pair{"m", 1000.0},
          std::pair{"in", 25.4}, std::pair{"ft", 304.8}})
        if (units.fileUnitMm == mm) unit.fileUnit = name;
    unit.recorded = units.recorded;
    return unit;
}

}  // namespace kvx::meshio
