/*
 * Implements the info and verify commands for one or more KVX files. EachFile runs a per-file
 * step: with one file its errors go straight to the caller, and with several each failure is
 * reported and the next file is still read. InfoOne opens a file through OpenForInfo, which first
 * describes a locked file when no password was given, then prints its meshes, boxes and data
 * blocks as text or JSON. VerifyOne only opens and decodes the file, then reports counts. The
 * `alone` flag tells both whether their JSON object ends the output.
 */
#include "Commands.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <set>

#include "DataBlock.h"
#include "Errors.h"
#include "Package.h"
#include "Progress.h"
#include "Support.h"
#include "Text.h"
#include "Utf8.h"
#include "kvx.h"

namespace kvx::cli {

namespace fs = std::filesystem;

namespace {

// Runs `one` on each file; with several files a failure is reported and the next file read.
// Returns the first failure's exit code.
template <class F>
int EachFile(const std::vector<std::string>& inputs, const Common& common, F one) {
    // A single file gets no catch and no JSON array: its CliError reaches the caller, and `alone`
    // makes the object end with a newline.
    if (inputs.size() == 1) return one(inputs.front(), true);
    int first = kExitOk;
    // In JSON mode the files form one array, with a comma before every element but the first.
    if (common.json) std::printf("[");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (common.json && i > 0) std::printf(",\n");
        try {
            // The step's return value is ignored, so only a thrown CliError counts as a failure.
            one(inputs[i], false);
        } catch (const CliError& e) {
            std::fprintf(stderr, "kvx: %s\n", Printable(e.what()).c_str());
            // The error becomes an array element of its own so the array stays well formed; it
            // names the file as given, not its display name.
            if (common.json)
                std::printf("{\"file\": %s, \"error\": {\"code\": %d, \"message\": %s}}",
                            JsonString(inputs[i]).c_str(), static_cast<int>(e.code()),
                            JsonString(e.what()).c_str());
            // Later failures never replace the first code: for results ok, password and corrupt,
            // the password code is returned.
            if (first == kExitOk) first = e.code();
        }
        // Flushed after each file so its standard output is written before any later file's
        // messages on standard error.
        std::fflush(stdout);
    }
    if (common.json) std::printf("]\n");
    return first;
}

// Mesh files in millimetres add no note; a known unit is spelled out and any other shown as given.
// For example "in" gives ", mesh files in inches" and "yd" gives ", mesh files in yd".
std::string UnitNote(const GridUnit& unit) {
    static constexpr struct {
        const char *unit, *words;
    } kWords[] = {{"cm", "centimetres"}, {"m", "metres"}, {"in", "inches"}, {"ft", "feet"}};
    std::string files;
    if (unit.fileUnit != "mm") {
        files = ", mesh files in " + unit.fileUnit;
        for (const auto& w : kWords)
            if (unit.fileUnit == w.unit) files = std::string(", mesh files in ") + w.words;
    }
    return unit.recorded
               ? "grid step " + unit.text + files
               : "grid step " + unit.text + " assumed: the file does not record it" + files;
}

// What a protected file shows without its password: its size, and that it is protected.
void DescribeLocked(const std::string& input, const Common& common) {
    // Prints nothing in JSON mode, where the error object carries the failure, or for standard
    // input, which has no file size to look up.
    if (common.json || input == "-") return;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(input, ec);
    // Without a size nothing is printed; the caller still rethrows the password error.
    if (ec) return;
    // For a package both sizes are shown: the whole file and the KVX file it holds.
    if (const std::optional<PackagedKvx> packaged = FindPackagedKvx(input))
        std::printf(
            "%s: self-extracting package of %s bytes holding a KVX file of %s bytes, "
            "password protected\n",
            Printable(DisplayName(input)).c_str(), Count(size).c_str(),
            Count(packaged->bytes).c_str());
    else
        std::printf("%s: %s bytes, password protected\n", Printable(DisplayName(input)).c_str(),
                    Count(size).c_str());
    std::fflush(stdout);
}

OpenedKvx OpenForInfo(const std::string& input, const Common& common, Progress& progress) {
    try {
        return OpenKvx(input, common, progress);
    } catch (const CliError& e) {
        // The description is printed only when no password was given, not when one was wrong; the
        // same error is then rethrown unchanged.
        if (e.code() == kExitPassword && !common.password.Given()) DescribeLocked(input, common);
        throw;
    }
}

void InfoOne(const std::string& input, const Common& common, bool alone) {
    Progress progress(common.quiet || common.json);
    const OpenedKvx opened = OpenForInfo(input, common, progress);
    const KvxContent& content = opened.content;
    std::uint64_t triangles = 0;
    for (const KvxMesh& m : content.meshes)
        triangles += m.mesh.NumberOfTriangles();
    // With 1,200 bytes and 400 triangles this is 3.0; a file with no triangles reports 0 instead
    // of dividing by zero.
    const double perTriangle = triangles > 0 ? double(content.fileSize) / double(triangles) : 0.0;
    const double mm = opened.unit.stepMm;
    const std::uint64_t blocks = opened.dataBlocks;
    // Each block is taken from the file for its name and size, and dropped.
    auto describe = [&](std::uint64_t i) { return ReadDataFileLayout(content.DataBlock(i)); };
    if (common.json) {
        // package_bytes is null when the file is not a package; each box_mm value is the grid
        // value times the step, so a grid minimum of 10 on a 0.5 mm step gives 5.0.
        std::printf(
            "{\"file\": %s, \"bytes\": %ju, \"package_bytes\": %s, \"password_protected\": %s, "
            "\"unit_mm\": %s, \"unit_recorded\": %s, \"file_unit_mm\": %s, "
            "\"triangles\": %" PRIu64
            ", \"bytes_per_triangle\": %.6f,"
            "\n \"meshes\": [",
            JsonString(input).c_str(), content.fileSize,
            content.packageSize ? std::to_string(content.packageSize).c_str() : "null",
            content.passwordProtected ? "true" : "false", Number(mm).c_str(),
            opened.unit.recorded ? "true" : "false", Number(opened.unit.fileUnitMm).c_str(),
            triangles, perTriangle);
        // Meshes are written with a comma before every entry but the first, as the files are in
        // EachFile.
        for (std::size_t i = 0; i < content.meshes.size(); ++i) {
            const MStlBase& m = content.meshes[i].mesh;
            std::printf(
                "%s\n  {\"name\": %s, \"points\": %zu, \"triangles\": %zu, "
                "\"colored_triangles\": %zu, \"color\": %s,\n   \"box_grid\": [[%d, %d, "
                "%d], [%d, %d, %d]], \"box_mm\": [[%.6f, %.6f, %.6f], [%.6f, %.6f, %.6f]]}",
                i ? "," : "", JsonString(content.meshes[i].name).c_str(), m.NumberOfPoints(),
                m.NumberOfTriangles(), ColoredTriangles(m),
                content.meshes[i].color ? JsonString(Hex(*content.meshes[i].color)).c_str()
                                        : "null",
                m.GetXMin(), m.GetYMin(), m.GetZMin(), m.GetXMax(), m.GetYMax(), m.GetZMax(),
                m.GetXMin() * mm, m.GetYMin() * mm, m.GetZMin() * mm, m.GetXMax() * mm,
                m.GetYMax() * mm, m.GetZMax() * mm);
        }
        // Each data block is read again here through `describe`, one at a time, only for its name
        // and size.
        std::printf("],\n \"data_blocks\": [");
        for (std::uint64_t i = 0; i < blocks; ++i) {
            const DataFileLayout data = describe(i);
            std::printf("%s\n  {\"name\": %s, \"bytes\": %" PRIu64 "}", i ? "," : "",
                        data.name.empty() ? "null" : JsonString(data.name).c_str(), data.size);
        }
        // A lone file ends its object with a newline; with several files EachFile writes the
        // separators and the closing bracket.
        std::printf("]}%s", alone ? "\n" : "");
        return;
    }
    // For a package the first figure is the package size and the second the KVX file inside it.
    if (content.packageSize != 0)
        std::printf("%s: self-extracting package of %s bytes holding a KVX file of %s bytes, %s\n",
                    Printable(DisplayName(input)).c_str(), Count(content.packageSize).c_str(),
                    Count(content.fileSize).c_str(),
                    content.passwordProtected ? "password protected" : "no password");
    else
        std::printf("%s: %s bytes, %s\n", Printable(DisplayName(input)).c_str(),
                    Count(content.fileSize).c_str(),
                    content.passwordProtected ? "password protected" : "no password");
    std::printf("%s, %s, %.3f bytes/triangle (%s)\n",
                Plural(content.meshes.size(), "mesh", "meshes").c_str(),
                Plural(triangles, "triangle", "triangles").c_str(), perTriangle,
                UnitNote(opened.unit).c_str());
    for (std::size_t i = 0; i < content.meshes.size(); ++i) {
        const MStlBase& m = content.meshes[i].mesh;
        const std::size_t colored = ColoredTriangles(m);
        std::printf("  %zu. \"%s\": %s, %s, %s\n", i + 1, Printable(content.meshes[i].name).c_str(),
                    Plural(m.NumberOfPoints(), "point", "points").c_str(),
                    Plural(m.NumberOfTriangles(), "triangle", "triangles").c_str(),
                    colored == 0
                        ? "no triangle colours"
                        : Plural(colored, "coloured triangle", "coloured triangles").c_str());
        if (content.meshes[i].color)
            std::printf("     mesh colour %s\n", Hex(*content.meshes[i].color).c_str());
        // The box is printed only for a mesh that has points; its grid bounds are scaled to
        // millimetres by the grid step.
        if (m.NumberOfPoints() > 0)
            std::printf("     box (mm) %.3f %.3f %.3f .. %.3f %.3f %.3f\n", m.GetXMin() * mm,
                        m.GetYMin() * mm, m.GetZMin() * mm, m.GetXMax() * mm, m.GetYMax() * mm,
                        m.GetZMax() * mm);
    }
    std::printf("%s\n", Plural(blocks, "data block", "data blocks").c_str());
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const DataFileLayout data = describe(i);
        std::printf("  %" PRIu64 ". %s: %s\n", i + 1,
                    data.name.empty() ? "(unnamed)" : Printable(data.name).c_str(),
                    Plural(data.size, "byte", "bytes").c_str());
    }
}

void VerifyOne(const std::string& input, const Common& common, bool alone) {
    Progress progress(common.quiet || common.json);
    // Opening and decoding the file is the whole check: OpenKvx throws on any failure, so reaching
    // the next line means the file is valid. Unlike info, a locked file is not described here.
    const OpenedKvx opened = OpenKvx(input, common, progress);
    std::uint64_t triangles = 0;
    for (const KvxMesh& m : opened.content.meshes)
        triangles += m.mesh.NumberOfTriangles();
    // The blocks were read and checked with the file; none is copied out to be counted.
    const std::uint64_t blocks = opened.dataBlocks;
    const std::size_t meshes = opened.content.meshes.size();
    // JSON output is written even when quiet is set; quiet silences only the text line.
    if (common.json)
        std::printf(
            "{\"file\": %s, \"ok\": true, \"package\": %s, \"meshes\": %zu, "
            "\"triangles\": %" PRIu64 ", \"data_blocks\": %" PRIu64 "}%s",
            JsonString(input).c_str(), opened.content.packageSize ? "true" : "false", meshes,
            triangles, blocks, alone ? "\n" : "");
    else if (!common.quiet)
        std::printf("%s: ok (%s%s, %s, %s)\n", Printable(DisplayName(input)).c_str(),
                    opened.content.packageSize ? "self-extracting package, " : "",
                    Plural(meshes, "mesh", "meshes").c_str(),
                    Plural(triangles, "triangle", "triangles").c_str(),
                    Plural(blocks, "data block", "data blocks").c_str());
}

}  // namespace

int Info(const std::vector<std::string>& inputs, const Common& common) {
    // Shared across calls of the lambda below, so the blank line goes only before the second and
    // later files, and never in JSON mode.
    bool first = true;  // several files: a blank line between their descriptions
    return EachFile(inputs, common, [&](const std::string& input, bool alone) {
        if (!common.json && !first) std::printf("\n");
        first = false;
        InfoOne(input, common, alone);
        // Always returns success; a failure arrives as a thrown CliError, which EachFile turns
        // into the exit code.
        return kExitOk;
    });
}

int Verify(const std::vector<std::string>& inputs, const Common& common) {
    return EachFile(inputs, common, [&](const std::string& input, bool alone) {
        VerifyOne(input, common, alone);
        return kExitOk;
    });
}

}  // namespace kvx::cli
