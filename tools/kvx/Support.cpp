/*
 * Helpers that the commands share. ReadMeshFile copies standard input to a temporary file, chooses
 * a format and reads the mesh. It can split the mesh into its named groups, rounds each piece onto
 * the grid through ToGrid, and then warns about merged points or a coarse grid. OpenKvx reads a
 * KVX file with the password from the options. It clears the bar, leaves the unit record out of
 * the data block count and adopts the recorded lengths unless the options set them. All failures
 * leave as CliError with an exit code.
 */
#include "Support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Package.h"
#include "Progress.h"
#include "TempFiles.h"
#include "Text.h"
#include "Utf8.h"
#include "kvx.h"

namespace kvx::cli {

namespace fs = std::filesystem;

void Warn(const std::string& text) {
    std::fprintf(stderr, "kvx: warning: %s\n", Printable(text).c_str());
}

void ReportError(ExitCode code, const std::string& message, bool json) {
    std::fprintf(stderr, "kvx: %s\n", Printable(message).c_str());
    // The plain line always goes to standard error; the JSON form carries the unfiltered message,
    // escaped by JsonString.
    if (json)
        std::printf("{\"error\": {\"code\": %d, \"message\": %s}}\n", static_cast<int>(code),
                    JsonString(message).c_str());
}

std::string DisplayName(const std::string& file) {
    return file == "-" ? std::string("standard input") : file;
}

StdinCopy::StdinCopy() {
    // Rejected before any temporary file exists, so nothing needs removing.
    if (::isatty(STDIN_FILENO) == 1)
        throw CliError(kExitInput, "standard input is a terminal; pipe a file into it");
    // NewTempFile creates the file and closes it; it is reopened here for writing.
    path_ = NewTempFile("stdin");
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) Fail(errno);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw CliError(kExitInput, std::string("standard input: cannot read (") +
                                           std::strerror(error) + ")");
        }
        // Loops over short writes until the whole chunk is written.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(fd, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                // A write that returns 0 is treated as a full disk, so the loop cannot spin
                // forever.
                const int error = put < 0 ? errno : ENOSPC;
                ::close(fd);
                Fail(error);
            }
            done += put;
        }
    }
    // A failing close can report a write error that was deferred, so it counts as a write failure.
    if (::close(fd) != 0) Fail(errno);
}

StdinCopy::~StdinCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

void StdinCopy::Fail(int error) {
    // Fail throws from the constructor, and the destructor never runs for an object whose
    // constructor threw, so the file is removed here.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    throw CliError(kExitWrite, "cannot write a temporary file in " + TempFolderDescription() +
                                   ": " + std::strerror(error));
}

bool LooksLikeKvx(const std::string& file) {
    char magic[4] = {};
    // O_NONBLOCK keeps the open from waiting on a FIFO; pread at offset 0 leaves the file position
    // alone.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read = ::pread(fd, magic, 4, 0) == 4;
    ::close(fd);
    // Unopenable, unreadable or shorter than 4 bytes: not KVX.
    if (!read) return false;
    return std::memcmp(magic, "QORC", 4) == 0 || std::memcmp(magic, "QORZ", 4) == 0 ||
           FindPackagedKvx(file).has_value();
}

namespace {

// The triangles [first, first + count) of `in` with the points they use.
meshio::FloatMesh Part(const meshio::FloatMesh& in, std::size_t first, std::size_t count,
                       std::vector<std::uint32_t>& where) {
    meshio::FloatMesh out;
    constexpr std::uint32_t kUnused = 0xFFFFFFFFu;
    where.resize(in.points.size() / 3, kUnused);
    std::vector<std::uint32_t> used;
    for (std::size_t i = 3 * first; i < 3 * (first + count); ++i) {
        const std::uint32_t p = in.indices[i];
        if (where[p] == kUnused) {
            where[p] = static_cast<std::uint32_t>(used.size());
            used.push_back(p);
            out.points.insert(out.points.end(), in.points.begin() + 3 * p,
                              in.points.begin() + 3 * p + 3);
        }
        out.indices.push_back(where[p]);
    }
    // Only the entries this part touched are reset, so the same vector serves the next part
    // without being refilled.
    for (const std::uint32_t p : used)
        where[p] = kUnused;
    // Colours are per triangle, so they are sliced by triangle number.
    if (!in.colors.empty())
        out.colors.assign(in.colors.begin() + static_cast<std::ptrdiff_t>(first),
                          in.colors.begin() + static_cast<std::ptrdiff_t>(first + count));
    return out;
}

// Rounds to the grid; a coordinate that does not fit is the grid's exit code.
GridReport Grid(const meshio::FloatMesh& mesh, const GridUnit& unit, const std::string& shown,
                MStlBase& out) {
    try {
        return ToGrid(mesh, unit, shown, out);
    } catch (const meshio::GridError& e) {
        throw CliError(kExitGrid, e.what());
    } catch (const meshio::MeshError& e) {
        throw CliError(kExitInput, e.what());
    }
}

// A model whose longest side spans fewer steps than this is coarse on its grid: neighbouring
// coordinates of a scan merge, and the file's unit is likely not what was assumed.
constexpr std::int64_t kFewestSteps = 4096;

void WarnIfCoarse(const std::string& file, const std::vector<GridMesh>& meshes,
                  const GridUnit& unit) {
    // The bounding box in grid steps over the points of all meshes; its longest side is `steps`.
    std::int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX},
                 hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    for (const GridMesh& m : meshes)
        for (const MStlPoint& p : m.mesh.Points()) {
            const std::int64_t c[3] = {p.x, p.y, p.z};
            for (int k = 0; k < 3; ++k)
                lo[k] = std::min(lo[k], c[k]), hi[k] = std::max(hi[k], c[k]);
        }
    std::int64_t steps = 0;
    for (int k = 0; k < 3; ++k)
        if (hi[k] >= lo[k]) steps = std::max(steps, hi[k] - lo[k]);
    if (steps == 0 || steps >= kFewestSteps) return;
    // A grid 1, 2 or 5 times a power of ten that gives the side about 100,000 steps.
    const double wanted = static_cast<double>(steps) * unit.stepMm / 100000.0;
    double finer = std::pow(10.0, std::floor(std::log10(wanted)));
    for (const double m : {5.0, 2.0})
        if (finer * m <= wanted) {
            finer *= m;
            break;
        }
    Warn(file + ": the model's longest side spans only " + Plural(steps, "step", "steps") +
         " of the " + unit.text + " grid (" + LengthText(static_cast<double>(steps) * unit.stepMm) +
         "); if its coordinates are not in " + unit.fileUnit +
         ", give --file-unit (mm, cm, m, in, ft), else a finer --grid (for example " +
         LengthText(finer) + ") keeps its detail");
}

void WarnAboutGrid(const std::string& file, const GridReport& report, const GridUnit& unit) {
    // Degenerate triangles are mentioned only together with merged points.
    if (report.mergedPoints == 0) return;
    std::string text = file + ": on the " + unit.text + " grid, " +
                       Plural(report.mergedPoints, "point", "points") + " merged with another";
    if (report.collapsedTriangles > 0)
        text += " and " + Count(report.collapsedTriangles) + " of " + Count(report.triangles) +
                " triangles became degenerate";
    // The suggested step is a tenth of the current one.
    text += "; a finer --grid (for example " + LengthText(unit.stepMm / 10) + ") keeps them apart";
    Warn(text);
}

}  // namespace

std::vector<GridMesh> ReadMeshFile(const std::string& file, const Common& common,
                                   const ReadChoices& choices) {
    const std::string shown = choices.shown.empty() ? DisplayName(file) : choices.shown;
    std::optional<StdinCopy> copy;
    std::string path = file;
    // The copy makes reading and format detection see a regular file; it lasts until this function
    // returns.
    if (file == "-") {
        copy.emplace();
        path = copy->path();
    } else {
        std::error_code ec;
        // The error code is ignored: other failures, such as permissions, are left to the reader
        // to report.
        const fs::file_status status = fs::status(file, ec);
        if (status.type() == fs::file_type::not_found)
            throw CliError(kExitInput, file + ": no such file");
        if (status.type() == fs::file_type::directory)
            throw CliError(kExitInput, file + ": is a folder, not a mesh file");
    }
    // A forced --input-format skips the KVX check.
    if (!choices.format && LooksLikeKvx(path))
        throw CliError(kExitInput, shown + ": a KVX file, not a mesh file (kvx unpack reads it)");
    // The format given, else the name's, unless the content clearly says another; standard
    // input's from its content.
    std::optional<meshio::Format> format = choices.format;
    if (!format) {
        try {
            format = meshio::ChooseFormat(
                path, file == "-" ? std::nullopt : meshio::FormatFromPath(file));
        } catch (const meshio::MeshError& e) {
            throw CliError(kExitInput,
                           shown + ": " + e.what() + " (give --input-format to read it as named)");
        }
    }
    if (!format)
        throw CliError(kExitInput, file == "-"
                                       ? std::string("standard input: its content does not tell "
                                                     "its format; give --input-format "
                                                     "stl|ply|obj|off")
                                       : file +
                                             ": unknown mesh format (neither the name's ending, "
                                             ".stl, .ply, .obj or .off, nor the content tells; "
                                             "give --input-format)");
    meshio::ReadOptions options;
    if (choices.progress != nullptr) {
        Progress& progress = *choices.progress;
        const std::string what = "reading " + shown;
        // Captures the bar by reference, which is used only while ReadMesh runs. A total of 0
        // counts as finished.
        options.progress = [&progress, what](std::uint64_t done, std::uint64_t total) {
            progress.Part(total == 0 ? 1.0 : double(done) / double(total), what);
        };
    }
    meshio::FloatMesh mesh;
    try {
        mesh = meshio::ReadMesh(path, *format, options);
    } catch (const meshio::MeshError& e) {
        throw CliError(kExitInput, shown + ": " + e.what());
    }
    for (const std::string& warning : mesh.warnings)
        Warn(shown + ": " + warning);
    // Colours are dropped before rounding, so none reach the grid meshes.
    if (!choices.colors) mesh.colors.clear();

    const std::string stem = file == "-" ? std::string("stdin") : fs::path(file).stem().string();
    std::vector<GridMesh> out;
    // Fewer than two groups give one mesh named after the file's stem. This notice is skipped
    // under --quiet, unlike the grid warnings.
    if (!choices.split || mesh.groups.size() < 2) {
        if (choices.split && !common.quiet)
            Warn(shown + ": no named parts to split; packed as one mesh");
        GridMesh& one = out.emplace_back();
        one.name = stem;
        WarnAboutGrid(shown, Grid(mesh, common.unit, shown, one.mesh), common.unit);
        WarnIfCoarse(shown, out, common.unit);
        return out;
    }
    std::vector<std::uint32_t> where;
    GridReport total;
    for (std::size_t g = 0; g < mesh.groups.size(); ++g) {
        const meshio::MeshGroup& group = mesh.groups[g];
        GridMesh& part = out.emplace_back();
        // An unnamed group is numbered from 1: the third group of part.stl becomes "part-3".
        part.name = group.name.empty() ? stem + "-" + std::to_string(g + 1) : group.name;
        const GridReport report = Grid(Part(mesh, group.firstTriangle, group.triangleCount, where),
                                       common.unit, shown, part.mesh);
        // Summed so that a single warning covers every part.
        total.mergedPoints += report.mergedPoints;
        total.collapsedTriangles += report.collapsedTriangles;
        total.triangles += report.triangles;
    }
    WarnAboutGrid(shown, total, common.unit);
    // The coarseness check uses the bounding box of all parts together.
    WarnIfCoarse(shown, out, common.unit);
    return out;
}

OpenedKvx OpenKvx(const std::string& input, const Common& common, Progress& progress,
                  const std::string& shown) {
    std::error_code ec;
    // With the error code, a missing file gives false here and is left to ReadKvx to report.
    if (fs::is_directory(input, ec))
        throw CliError(kExitInput, input + ": is a folder, not a KVX file");
    OpenedKvx out;
    // Standard input is read from a private copy, which goes once the file has been read.
    std::optional<StdinCopy> copy;
    // Declared in this scope so the copy outlives ReadKvx and is removed on return or throw.
    if (input == "-") copy.emplace();
    // Reading asks for the password once; with no password source it passes nothing.
    out.content = ReadKvx(copy ? copy->path() : input, ReadPassword(common.password, false),
                          progress, shown.empty() ? DisplayName(input) : shown);
    // The bar is cleared before the warnings so they do not share its line.
    progress.Clear();
    for (const std::string& warning : out.content.warnings)
        Warn(warning);
    out.unit = common.unit;
    out.dataBlocks = out.content.DataBlockCount();
    // The unit record is the last data block when the file has one; it is not the user's.
    if (!kvx::FindUnitRecord(*out.content.importer)) return out;
    const std::optional<GridUnit> recorded = FromUnits(kvx::GetUnits(*out.content.importer));
    --out.dataBlocks;
    if (!common.gridGiven) {
        out.unit.stepMm = recorded->stepMm;
        out.unit.text = recorded->text;
        out.unit.recorded = true;
    } else if (std::fabs(common.unit.stepMm - recorded->stepMm) > 1e-9 * recorded->stepMm) {
        Warn(input + ": the file records a grid step of " + recorded->text + "; using --grid " +
             common.unit.text + " as asked scales every size by " +
             Format("%.6g", common.unit.stepMm / recorded->stepMm));
    } else {
        out.unit.recorded = true;
    }
    // The recorded file unit is taken unless --file-unit was given, whatever happened with the
    // grid.
    if (!common.fileUnitGiven) {
        out.unit.fileUnitMm = recorded->fileUnitMm;
        out.unit.fileUnit = recorded->fileUnit;
    }
    return out;
}

std::size_t ColoredTriangles(const MStlBase& mesh) {
    // Counts the triangles that carry a colour.
    return static_cast<std::size_t>(
        std::count_if(mesh.Triangles().begin(), mesh.Triangles().end(),
                      [](const MStlTriangle& t) { return t.HasColor(); }));
}

}  // namespace kvx::cli
