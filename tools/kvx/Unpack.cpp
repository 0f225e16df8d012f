/*
 * Writes a KVX file's meshes and data blocks as separate files, or writes one mesh to standard
 * output. Unpack opens the file, and Selected turns the --mesh names into mesh indices. Every
 * output name is claimed and checked against existing files before anything is written. Each data
 * block and mesh is then written to its own OutputFile and closed, with ForWriting converting the
 * grid mesh and warning about what the format drops. CommitAll places all the files together, and
 * only after that is the summary printed.
 */
#include "Commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "DataBlock.h"
#include "Errors.h"
#include "OutputFile.h"
#include "OutputNames.h"
#include "Progress.h"
#include "Support.h"
#include "TempFiles.h"
#include "Text.h"
#include "Utf8.h"
#include "kvx.h"

namespace kvx::cli {

namespace fs = std::filesystem;

namespace {

// The meshes to write: all, or those --mesh names (each name must be there).
std::vector<std::size_t> Selected(const KvxContent& content, const UnpackOptions& options) {
    // Without --mesh, every mesh is chosen, in file order.
    std::vector<std::size_t> out;
    if (options.meshes.empty()) {
        for (std::size_t i = 0; i < content.meshes.size(); ++i)
            out.push_back(i);
        return out;
    }
    for (const std::string& name : options.meshes) {
        // Only the first mesh carrying a name is found, so a later mesh with the same name cannot
        // be chosen this way.
        const auto it = std::find_if(content.meshes.begin(), content.meshes.end(),
                                     [&](const KvxMesh& m) { return m.name == name; });
        if (it == content.meshes.end()) {
            std::string names;
            for (const KvxMesh& m : content.meshes)
                names += (names.empty() ? "" : ", ") + ("\"" + m.name + "\"");
            // The message lists every mesh name the file has, or "no meshes" when it has none, so
            // the user can pick a valid one.
            throw CliError(kExitUsage, DisplayName(options.input) + ": no mesh named \"" + name +
                                           "\" (the file has " +
                                           (names.empty() ? std::string("no meshes") : names) +
                                           ")");
        }
        const std::size_t index = static_cast<std::size_t>(it - content.meshes.begin());
        // A name given twice is written once, and order follows first mention: --mesh b --mesh a
        // --mesh b gives b's index, then a's.
        if (std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
    }
    return out;
}

// The mesh as the output format gets it, with warnings for what the format cannot hold.
meshio::FloatMesh ForWriting(const KvxMesh& source, const GridUnit& unit,
                             const UnpackOptions& options, bool mtl, const std::string& shown) {
    meshio::FloatMesh mesh = FromGrid(source.mesh, unit, options.colors);
    // The object colour is given full opacity.
    if (options.colors && source.color)
        mesh.objectColor = std::array<std::uint8_t, 4>{source.color->red, source.color->green,
                                                       source.color->blue, 0xFF};
    const std::size_t colored = ColoredTriangles(source.mesh);
    // These warnings fire only when colours are asked for and at least one triangle has one.
    // Binary STL, PLY, and OBJ with a material file get no warning.
    if (options.colors && colored > 0) {
        if (options.format == meshio::Format::Stl && options.ascii)
            Warn(shown + ": ASCII STL cannot hold colours; " +
                 Plural(colored, "coloured triangle", "coloured triangles") +
                 " written without (binary STL, PLY or OBJ keep them)");
        else if (options.format == meshio::Format::Obj && !mtl)
            Warn(shown + ": OBJ colours need a material file beside it; " +
                 Plural(colored, "coloured triangle", "coloured triangles") + " written without");
    }
    // Points with no triangles still produce a file, but an empty one, so the user is told.
    if (source.mesh.NumberOfTriangles() == 0 && source.mesh.NumberOfPoints() > 0)
        Warn(shown + ": the mesh has " + Plural(source.mesh.NumberOfPoints(), "point", "points") +
             " and no triangles; the file holds no geometry");
    return mesh;
}

meshio::WriteOptions WriteChoices(const KvxMesh& source, const UnpackOptions& options) {
    meshio::WriteOptions write;
    write.colors = options.colors;
    write.stlColors = options.stlColors;
    write.ascii = options.ascii;
    write.name = source.name;
    return write;
}

// unpack -o -: the one mesh to standard output.
int UnpackToStdout(const OpenedKvx& opened, const UnpackOptions& options, const Common& common) {
    const std::vector<std::size_t> chosen = Selected(opened.content, options);
    // Exactly one mesh must be chosen: a file with three meshes and no --mesh gives "3 meshes" in
    // the error.
    if (chosen.size() != 1)
        throw CliError(kExitUsage, DisplayName(options.input) +
                                       ": -o - writes one mesh, and the file has " +
                                       Plural(chosen.size(), "mesh", "meshes") +
                                       "; choose one with --mesh NAME");
    // Mesh bytes are refused on a terminal; a pipe or a file is accepted.
    if (::isatty(STDOUT_FILENO) == 1)
        throw CliError(kExitUsage, "unpack: standard output is a terminal; redirect it to a file");
    if (opened.dataBlocks > 0 && !common.quiet)
        Warn(DisplayName(options.input) + ": " +
             Plural(opened.dataBlocks, "data block", "data blocks") +
             " not written (only the mesh goes to standard output)");
    const KvxMesh& source = opened.content.meshes[chosen.front()];
    const meshio::FloatMesh mesh =
        ForWriting(source, opened.unit, options, false, "standard output");
    try {
        // OBJ gets no material stream here, which is why ForWriting was told mtl is false and
        // warns about dropped colours.
        if (options.format == meshio::Format::Obj)
            meshio::WriteObj(std::cout, nullptr, "", mesh, WriteChoices(source, options));
        else
            meshio::WriteMesh(std::cout, mesh, options.format, WriteChoices(source, options));
        // The stream is flushed before its state is checked, so that a failure in still-buffered
        // output shows up in the check below.
        std::cout.flush();
    } catch (const meshio::MeshError& e) {
        throw CliError(kExitWrite, std::string("standard output: ") + e.what());
    }
    if (!std::cout)
        throw CliError(kExitWrite,
                       std::string("standard output: cannot write (") + std::strerror(errno) + ")");
    return kExitOk;
}

}  // namespace

int Unpack(const UnpackOptions& options, const Common& common) {
    Progress progress(common.quiet);
    const OpenedKvx opened = OpenKvx(options.input, common, progress);
    // The standard-output path returns before the grid-step warning below, so that warning is
    // given only for folder output.
    if (options.folder == "-") return UnpackToStdout(opened, options, common);
    const KvxContent& content = opened.content;
    const GridUnit& unit = opened.unit;
    if (!unit.recorded && !common.gridGiven && !common.quiet)
        Warn(DisplayName(options.input) + ": the file does not record its grid step; assuming " +
             unit.text + " (give --grid as used for pack)");
    const std::vector<std::size_t> chosen = Selected(content, options);
    // With --mesh only the meshes are written.
    const std::uint64_t blocks = options.meshes.empty() ? opened.dataBlocks : 0;

    // The files' names are settled (and checked) before anything is written.
    const fs::path folder = options.folder;
    // Any format other than PLY, OBJ or OFF gets ".stl".
    const char* ext = options.format == meshio::Format::Ply   ? ".ply"
                      : options.format == meshio::Format::Obj ? ".obj"
                      : options.format == meshio::Format::Off ? ".off"
                                                              : ".stl";
    OutputNames names;
    std::vector<std::string> meshFiles, mtlFiles;
    for (const std::size_t i : chosen) {
        // The fallback uses the mesh's 1-based position, so index 2 gives mesh-3.
        const std::string stem =
            SafeFileName(content.meshes[i].name, "mesh-" + std::to_string(i + 1));
        meshFiles.push_back(names.Claim(stem, ext));
        // A material file is claimed only for OBJ output with colours on and at least one coloured
        // triangle in that mesh.
        const bool withMtl = options.format == meshio::Format::Obj && options.colors &&
                             content.meshes[i].mesh.HasColoredTriangles();
        // Its stem comes from the claimed mesh file name, so the material pairs with the file
        // actually written rather than with the raw mesh name.
        mtlFiles.push_back(withMtl ? names.Claim(fs::path(meshFiles.back()).stem().string(), ".mtl")
                                   : "");
    }
    std::error_code ec;
    // The error code is consulted only when the path is not a directory afterwards; a folder that
    // already exists is fine.
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder))
        throw CliError(kExitWrite, folder.string() + ": cannot create the folder (" +
                                       (ec ? ec.message() : "not a folder") + ")");
    // Files an interrupted run left aside in this folder go back first.
    StagingFolder(folder);
    for (const std::string& name : names.All())
        RefuseExisting(folder / name, common.force);

    // Files are staged (each closed once written) and committed together, so a failure leaves
    // none of them behind.
    std::vector<std::unique_ptr<OutputFile>> staged;
    // There is one step per block and per mesh, plus one for finishing. For example, 3 blocks and
    // 2 meshes give 6 steps: blocks at 0..2, meshes at 3..4, and finishing at 5.
    progress.SetSteps(chosen.size() + blocks + 1);
    // Data blocks one at a time: each is taken from the file, named, written and dropped.
    std::vector<std::string> dataFiles;
    std::vector<std::uint64_t> dataBytes;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::vector<unsigned short> block = content.DataBlock(i);
        const DataFileLayout layout = ReadDataFileLayout(block);
        const fs::path name = SafeFileName(layout.name, "data-" + std::to_string(i + 1) + ".bin");
        // The stored name is split into stem and extension so that Claim receives it the same way
        // it receives the mesh names.
        dataFiles.push_back(names.Claim(name.stem().string(), name.extension().string()));
        // The byte count comes from the layout and is kept only for the summary.
        dataBytes.push_back(layout.size);
        progress.Step(i, "writing " + dataFiles.back());
        auto& file = staged.emplace_back(
            std::make_unique<OutputFile>(folder / dataFiles.back(), common.force));
        WriteDataFile(block, layout, file->stream());
        file->Close();
    }
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        progress.Step(blocks + k, "writing " + meshFiles[k]);
        const KvxMesh& source = content.meshes[chosen[k]];
        const meshio::FloatMesh mesh = ForWriting(source, unit, options, !mtlFiles[k].empty(),
                                                  (folder / meshFiles[k]).string());
        const meshio::WriteOptions write = WriteChoices(source, options);
        auto& file =
            staged.emplace_back(std::make_unique<OutputFile>(folder / meshFiles[k], common.force));
        OutputFile& meshFile = *file;
        // The material file stays owned here until it is written and closed. Only then does it
        // join staged, so after a failure it is never committed.
        std::unique_ptr<OutputFile> mtl;
        try {
            if (options.format == meshio::Format::Obj) {
                if (!mtlFiles[k].empty())
                    mtl = std::make_unique<OutputFile>(folder / mtlFiles[k], common.force);
                meshio::WriteObj(meshFile.stream(), mtl ? &mtl->stream() : nullptr, mtlFiles[k],
                                 mesh, write);
                if (mtl) {
                    mtl->Close();
                    staged.push_back(std::move(mtl));
                }
            } else {
                meshio::WriteMesh(meshFile.stream(), mesh, options.format, write);
            }
        } catch (const meshio::MeshError& e) {
            // A full disk or a failing device: the file and the system's reason.
            if (!meshFile.stream()) throw CliError(kExitWrite, meshFile.Failure());
            if (mtl && !mtl->stream()) throw CliError(kExitWrite, mtl->Failure());
            throw CliError(kExitWrite, (folder / meshFiles[k]).string() + ": " + e.what());
        }
        meshFile.Close();
    }
    progress.Step(chosen.size() + blocks, "finishing");
    // All or nothing: a failure leaves the folder as it was, replaced files included.
    CommitAll(staged, common.force);
    // The bar is cleared before the summary so that printed lines do not mix with it.
    progress.Clear();
    if (!common.quiet) {
        // Meshes are listed before data files, although the data files were written first.
        for (std::size_t k = 0; k < meshFiles.size(); ++k)
            std::printf(
                "%s: %s\n", Printable((folder / meshFiles[k]).string()).c_str(),
                Plural(content.meshes[chosen[k]].mesh.NumberOfTriangles(), "triangle", "triangles")
                    .c_str());
        for (std::size_t i = 0; i < dataFiles.size(); ++i)
            std::printf("%s: %s of data\n", Printable((folder / dataFiles[i]).string()).c_str(),
                        Plural(dataBytes[i], "byte", "bytes").c_str());
    }
    return kExitOk;
}

}  // namespace kvx::cli
