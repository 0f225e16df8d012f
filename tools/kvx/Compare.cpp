#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>

#include "Commands.h"
#include "Errors.h"
#include "Progress.h"
#include "Support.h"
#include "Text.h"
#include "Utf8.h"

namespace kvx::cli {

namespace fs = std::filesystem;

namespace {

// A triangle as its grid corners, starting at the corner that makes the smallest of its three
// rotations (orientation kept, so a flipped triangle differs), with its colour when colours
// count. Two triangles have the same key exactly when they have the same corners in the same
// cyclic order, whatever corner each starts at, also when two corners are equal.
using Corners = std::array<std::int32_t, 9>;
using Key = std::tuple<Corners, std::uint16_t>;

Key KeyOf(const MStlBase& mesh, const MStlTriangle& t, bool colors) {
    const MStlPoint p[3] = {mesh.GetPoint(t.points[0]), mesh.GetPoint(t.points[1]),
                            mesh.GetPoint(t.points[2])};
    Corners best{};
    for (int r = 0; r < 3; ++r) {
        const MStlPoint &a = p[r], &b = p[(r + 1) % 3], &c = p[(r + 2) % 3];
        const Corners rotated = {a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z};
        if (r == 0 || rotated < best) best = rotated;
    }
    return {best, colors ? t.color : std::uint16_t{0}};
}

// One file to compare: standard input is read from a private copy; a KVX file is told by its
// name or by its content.
struct Input {
    std::string path, shown;
    bool kvx = false;
    std::unique_ptr<StdinCopy> copy;
};

Input Resolve(const std::string& file, std::optional<meshio::Format> format) {
    Input in;
    in.shown = DisplayName(file);
    if (file == "-") {
        in.copy = std::make_unique<StdinCopy>();
        in.path = in.copy->path();
    } else {
        in.path = file;
    }
    std::string ext = fs::path(file).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    in.kvx = !format && (ext == ".kvx" || ext == ".exe" || LooksLikeKvx(in.path));
    return in;
}

// The triangles of one side, in the meshes they were read into, and their order by key: four
// bytes a triangle beside the meshes, so that comparing stays within what reading the files
// may take. Keys are made again where they are compared, never stored.
struct Side {
    std::vector<MStlBase> meshes;
    std::vector<std::uint64_t> firstTriangle;  // of each mesh, in the numbering of `order`
    std::vector<std::uint32_t> order;          // triangle numbers, sorted by key
    GridUnit unit;
    bool colors = false;

    Key KeyAt(std::uint32_t n) const {
        const std::size_t m = static_cast<std::size_t>(
            std::upper_bound(firstTriangle.begin(), firstTriangle.end(), n) -
            firstTriangle.begin() - 1);
        return KeyOf(meshes[m], meshes[m].Triangles()[n - firstTriangle[m]], colors);
    }
};

// The triangles of a mesh file, or of all meshes of a KVX file, sorted.
Side Read(const Input& in, bool colors, std::optional<meshio::Format> format,
          const Common& common) {
    Side side;
    side.unit = common.unit;
    side.colors = colors;
    const std::string& file = in.shown;
    if (in.kvx) {
        Progress progress(true);
        OpenedKvx opened = OpenKvx(in.path, common, progress, in.shown);
        side.unit = opened.unit;
        for (KvxMesh& m : opened.content.meshes)
            side.meshes.push_back(std::move(m.mesh));
    } else {
        ReadChoices choices;
        choices.format = format;
        choices.colors = colors;
        choices.shown = in.shown;
        for (GridMesh& m : ReadMeshFile(in.path, common, choices))
            side.meshes.push_back(std::move(m.mesh));
    }
    std::uint64_t total = 0;
    for (const MStlBase& m : side.meshes) {
        side.firstTriangle.push_back(total);
        total += m.NumberOfTriangles();
    }
    if (total > UINT32_MAX)
        throw CliError(kExitFailure, file + ": more triangles than compare can hold (2^32 - 1)");
    side.order.resize(static_cast<std::size_t>(total));
    for (std::uint32_t n = 0; n < side.order.size(); ++n)
        side.order[n] = n;
    // Each key is made on the fly from the mesh: the sort touches the points of the triangles
    // it compares, and nothing else is allocated.
    std::sort(side.order.begin(), side.order.end(),
              [&](std::uint32_t x, std::uint32_t y) { return side.KeyAt(x) < side.KeyAt(y); });
    return side;
}

// The options for reading a mesh file beside a KVX file read on `kvx`: its recorded lengths
// where the options give none.
Common Recorded(const Common& common, const GridUnit& kvx) {
    Common out = common;
    if (!kvx.recorded) return out;
    if (!common.gridGiven) out.unit.stepMm = kvx.stepMm, out.unit.text = kvx.text;
    if (!common.fileUnitGiven)
        out.unit.fileUnitMm = kvx.fileUnitMm, out.unit.fileUnit = kvx.fileUnit;
    return out;
}

// Differences between two sorted sides, found in one merge: how many triangles each has that
// the other lacks (a triangle twice in one side and once in the other counts once), and the
// first of them.
struct Differences {
    std::uint64_t onlyA = 0, onlyB = 0;
    std::optional<Key> firstA, firstB;  // the smallest of each side's own triangles
};

Differences Diff(const Side& a, const Side& b) {
    Differences d;
    const auto onlyIn = [](std::uint64_t& count, std::optional<Key>& first, const Key& key) {
        if (count++ == 0) first = key;
    };
    std::size_t i = 0, j = 0;
    while (i < a.order.size() && j < b.order.size()) {
        const Key ka = a.KeyAt(a.order[i]), kb = b.KeyAt(b.order[j]);
        if (ka < kb) {
            onlyIn(d.onlyA, d.firstA, ka), ++i;
        } else if (kb < ka) {
            onlyIn(d.onlyB, d.firstB, kb), ++j;
        } else {
            ++i, ++j;
        }
    }
    if (i < a.order.size()) d.firstA = d.firstA ? d.firstA : a.KeyAt(a.order[i]);
    if (j < b.order.size()) d.firstB = d.firstB ? d.firstB : b.KeyAt(b.order[j]);
    d.onlyA += a.order.size() - i;
    d.onlyB += b.order.size() - j;
    return d;
}

// The corners as their grid values: exact, whatever the unit.
std::string Describe(const Key& key) {
    const Corners& c = std::get<0>(key);
    std::string out;
    for (int k = 0; k < 3; ++k)
        out += Format("%s(%d, %d, %d)", k ? " " : "", c[3 * k], c[3 * k + 1], c[3 * k + 2]);
    return out;
}

}  // namespace

int Compare(const std::string& first, const std::string& second, bool colors,
            std::optional<meshio::Format> format, const Common& common) {
    // A KVX file is read on the lengths it records. A mesh file compared with it is taken to be
    // in the lengths that KVX file records (unless the options say otherwise), as unpacking it
    // would have written them: a file packed in inches and its unpacked STL compare the same.
    if (first == "-" && second == "-")
        throw CliError(kExitUsage, "compare: standard input (-) can be read only once");
    const Input one = Resolve(first, format), two = Resolve(second, format);
    Side a, b;
    if (two.kvx && !one.kvx) {
        b = Read(two, colors, format, common);
        a = Read(one, colors, format, Recorded(common, b.unit));
    } else {
        a = Read(one, colors, format, common);
        b = Read(two, colors, format, one.kvx && !two.kvx ? Recorded(common, a.unit) : common);
    }
    if (std::fabs(a.unit.stepMm - b.unit.stepMm) > 1e-9 * a.unit.stepMm)
        throw CliError(kExitUsage, "compare: the two files use different grid steps (" +
                                       a.unit.text + " and " + b.unit.text + ")");
    const Differences d = Diff(a, b);
    if (d.onlyA == 0 && d.onlyB == 0) {
        if (!common.quiet)
            std::printf("same: %s on the %s grid%s\n",
                        Plural(a.order.size(), "triangle", "triangles").c_str(),
                        a.unit.text.c_str(), colors ? ", colours included" : "");
        return kExitOk;
    }
    if (!common.quiet) {
        std::printf("different: %s only in %s, %s only in %s\n",
                    Plural(d.onlyA, "triangle", "triangles").c_str(), Printable(one.shown).c_str(),
                    Count(d.onlyB).c_str(), Printable(two.shown).c_str());
        const bool fromA = d.firstA.has_value();
        const Key& example = fromA ? *d.firstA : *d.firstB;
        std::printf("for example, only in %s: %s (grid steps of %s)%s\n",
                    Printable(fromA ? one.shown : two.shown).c_str(), Describe(example).c_str(),
                    a.unit.text.c_str(),
                    colors ? Format(", colour %04x", std::get<1>(example)).c_str() : "");
    }
    return kExitDifferent;
}

}  // namespace kvx::cli
