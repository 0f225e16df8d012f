// The native part of the `kvx` Python module: the public operators and MStlBase, wrapped.
//
// Meshes read from a file stay in the MStlBase the importer filled; their arrays are numpy views
// of its buffers (points N x 3 int32, triangles M x 3 uint32 and colour codes M uint16, both
// strided over the triangle records), read-only, and they keep the mesh alive. The operators
// run with the interpreter lock released, so threads read and write files in parallel; each call
// makes operators of its own. Failures come back as the operators' result codes; the
// Python layer (kvx/__init__.py) turns them into exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Grid.h"
#include "MeshFormats.h"
#include "maker/Utf8.h"
#include "operators/kvx.h"

namespace py = pybind11;

namespace {

// Text crosses as bytes, so that nothing is lost on the way: paths, passwords and names are
// bytes to the library, and Python's str holds the bytes that are not UTF-8 as U+DC80..U+DCFF
// (os.fsdecode, "surrogateescape"), the same escapes the library uses (maker/Utf8.h).
std::wstring Wide(const py::bytes& bytes) {
    return kvx::utf8::Decode(static_cast<std::string>(bytes));
}

std::wstring WideText(const py::handle& text) {
    if (PyBytes_Check(text.ptr())) return Wide(py::reinterpret_borrow<py::bytes>(text));
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("a name must be str or bytes");
    PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (bytes == nullptr) throw py::error_already_set();
    return Wide(py::reinterpret_steal<py::bytes>(bytes));
}

py::str Text(const std::wstring& wide) {
    const std::string bytes = kvx::utf8::Encode(wide);
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<py::ssize_t>(bytes.size()),
                                          "surrogateescape");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

struct Mesh {
    std::unique_ptr<MStlBase> stl = std::make_unique<MStlBase>();
    py::object color = py::none();  // set by kvx.read from the file's scene
    double gridStepMm = 0.001;      // the length of one grid step: recorded or assumed
};

// A read-only view of `count` rows of `columns` items of T, `stride` bytes apart, kept alive by
// `owner`.
template <class T>
py::array View(const void* data, std::size_t count, std::size_t columns, std::size_t stride,
               py::handle owner) {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(count)};
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(stride)};
    if (columns > 0) {
        shape.push_back(static_cast<py::ssize_t>(columns));
        strides.push_back(static_cast<py::ssize_t>(sizeof(T)));
    }
    // numpy wants a pointer even for an empty array.
    static const T none{};
    py::array out(py::dtype::of<T>(), shape, strides,
                  count > 0 ? static_cast<const T*>(data) : &none, owner);
    py::detail::array_proxy(out.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return out;
}

py::array Points(py::object self) {
    const MStlBase& stl = *self.cast<Mesh&>().stl;
    return View<std::int32_t>(stl.Points().data(), stl.NumberOfPoints(), 3, sizeof(MStlPoint),
                              self);
}

py::array Triangles(py::object self) {
    const MStlBase& stl = *self.cast<Mesh&>().stl;
    const auto triangles = stl.Triangles();
    return View<std::uint32_t>(triangles.empty() ? nullptr : triangles.data()->points,
                               triangles.size(), 3, sizeof(MStlTriangle), self);
}

// The points in millimetres (float64), each step times the mesh's grid step.
py::array_t<double> PointsMm(const Mesh& mesh) {
    const auto points = mesh.stl->Points();
    py::array_t<double> out({static_cast<py::ssize_t>(points.size()), py::ssize_t{3}});
    double* to = out.mutable_data();
    for (const MStlPoint& p : points) {
        *to++ = p.x * mesh.gridStepMm;
        *to++ = p.y * mesh.gridStepMm;
        *to++ = p.z * mesh.gridStepMm;
    }
    return out;
}

py::object Colors(py::object self) {
    const MStlBase& stl = *self.cast<Mesh&>().stl;
    if (!stl.HasColoredTriangles()) return py::none();
    const auto triangles = stl.Triangles();
    return View<std::uint16_t>(&triangles.data()->color, triangles.size(), 0, sizeof(MStlTriangle),
                               self);
}

// A mesh from arrays (copied into the mesh): points N x 3 int32, triangles M x 3 uint32 and
// optional colour codes M uint16, all C-contiguous. Throws ValueError for an index that is no
// point or sizes that do not match.
Mesh FromArrays(
    const py::object& name,
    py::array_t<std::int32_t, py::array::c_style | py::array::forcecast> points,
    py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast> triangles,
    std::optional<py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>> colors) {
    if (points.ndim() != 2 || points.shape(1) != 3)
        throw py::value_error("points must be an N x 3 array");
    if (triangles.ndim() != 2 || triangles.shape(1) != 3)
        throw py::value_error("triangles must be an M x 3 array");
    const auto count = static_cast<std::size_t>(triangles.shape(0));
    if (colors && (colors->ndim() != 1 || static_cast<std::size_t>(colors->shape(0)) != count))
        throw py::value_error("colors must hold one code per triangle");
    Mesh mesh;
    const auto* p = reinterpret_cast<const MStlPoint*>(points.data());
    mesh.stl->SetPoints(std::vector<MStlPoint>(p, p + points.shape(0)));
    const std::span<const std::uint32_t> indices(triangles.data(), 3 * count);
    std::span<const std::uint16_t> codes;
    if (colors) codes = {colors->data(), count};
    if (!mesh.stl->SetTriangles(indices, codes))
        throw py::value_error("a triangle names a point the mesh does not have");
    mesh.stl->SetName(WideText(name));
    return mesh;
}

using ColorTuple = std::tuple<int, int, int, int>;

// Reads a file: (result code, meshes, mesh colours, data blocks). Meshes are handed out only
// when the whole file read.
py::tuple Read(const py::bytes& pathBytes, const std::optional<py::bytes>& passwordBytes,
               bool colors) {
    const std::wstring path = Wide(pathBytes);
    std::optional<std::wstring> password;
    if (passwordBytes) password = Wide(*passwordBytes);
    std::vector<std::unique_ptr<MStlBase>> meshes;
    std::vector<ColorTuple> meshColors;
    std::vector<std::vector<unsigned short>> blocks;
    kvx::Units units;
    int code = 0;
    {
        py::gil_scoped_release release;
        MStlOperatorKVXImport importer;
        importer.SetFileName(path);
        if (password) importer.SetPassword(*password);
        importer.SetColorsNeeded(colors);
        importer.ImportTriangleColor(colors);
        bool ok = importer.Operate();
        for (unsigned long i = 0; ok && i < importer.GetNumberOfOutputStls(); ++i) {
            auto mesh = std::make_unique<MStlBase>();
            ok = importer.GetNextOutputStl(mesh.get());
            // The mesh payload carries triangle colours of its own; without colours asked for,
            // the caller gets none.
            if (!colors)
                for (auto t = mesh->BeginTriangle(); t != mesh->EndTriangle(); ++t)
                    t->color = 0;
            meshes.push_back(std::move(mesh));
        }
        code = static_cast<int>(importer.GetImportResults());
        if (ok) {
            for (unsigned long i = 0; i < importer.GetNumberOfOutputColors(); ++i) {
                const Orvex::Common::Color c = importer.GetOutputColorAt(i);
                meshColors.emplace_back(c.red, c.green, c.blue, c.kind);
            }
            // The unit record is the file's lengths, not one of its data blocks.
            const std::optional<std::uint64_t> record = kvx::FindUnitRecord(importer);
            units = kvx::GetUnits(importer);
            for (std::uint64_t b = 0; b < importer.GetNumberOfDataBlocks(); ++b)
                if (b != record) blocks.push_back(importer.GetDataBlock(b));
        } else {
            meshes.clear();
            if (code == MStlOperatorKVXImport::ImportOk) code = MStlOperatorKVXImport::ImportFailed;
        }
    }
    py::list outMeshes, outBlocks;
    for (auto& stl : meshes) {
        Mesh mesh;
        mesh.stl = std::move(stl);
        mesh.gridStepMm = units.gridStepMm;
        outMeshes.append(py::cast(std::move(mesh)));
    }
    for (auto& block : blocks) {
        // The array owns the block's storage: no copy.
        auto* owned = new std::vector<unsigned short>(std::move(block));
        py::capsule owner(owned,
                          [](void* p) { delete static_cast<std::vector<unsigned short>*>(p); });
        outBlocks.append(py::array_t<std::uint16_t>(
            {static_cast<py::ssize_t>(owned->size())},
            {static_cast<py::ssize_t>(sizeof(std::uint16_t))}, owned->data(), owner));
    }
    return py::make_tuple(code, outMeshes, meshColors, outBlocks,
                          py::make_tuple(units.gridStepMm, units.fileUnitMm, units.recorded));
}

// Writes a file; returns the export's result code.
int Write(const py::bytes& pathBytes, const std::vector<Mesh*>& meshes,
          const std::optional<py::bytes>& passwordBytes, bool colors,
          const std::vector<py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>>&
              dataBlocks,
          const std::optional<py::bytes>& sfxBytes,
          const std::optional<std::pair<double, double>>& units) {
    const std::wstring path = Wide(pathBytes);
    std::optional<std::wstring> password, sfx;
    if (passwordBytes) password = Wide(*passwordBytes);
    if (sfxBytes) sfx = Wide(*sfxBytes);
    std::vector<std::vector<unsigned short>> blocks;
    for (const auto& block : dataBlocks) {
        if (block.ndim() != 1) throw py::value_error("a data block must be one-dimensional");
        blocks.emplace_back(block.data(), block.data() + block.shape(0));
    }
    for (const Mesh* mesh : meshes)
        if (mesh == nullptr) throw py::value_error("a mesh is missing");
    py::gil_scoped_release release;
    MStlOperatorKVXExport exporter;
    exporter.SetFileName(path);
    if (password) exporter.SetPassword(*password);
    exporter.ExportTriangleColor(colors);
    if (sfx) exporter.SetSelfExtractingPath(*sfx);
    for (Mesh* mesh : meshes)
        exporter.AddStl(mesh->stl.get(), mesh->stl->GetName());
    for (const auto& block : blocks)
        exporter.AddDataBlock(block);
    // The lengths go last, as the file's unit record.
    if (units) kvx::AddUnitRecord(exporter, units->first, units->second);
    return exporter.Operate() ? static_cast<int>(MStlOperatorKVXExport::ExportOk)
                              : static_cast<int>(exporter.GetExportResults());
}

// The tool's mesh file formats (meshio/), so that Python reads and writes what `kvx pack` and
// `kvx unpack` do: the same readers, grid and colours.

std::optional<kvx::meshio::Format> FormatNamed(const std::string& name) {
    using kvx::meshio::Format;
    if (name == "stl") return Format::Stl;
    if (name == "ply") return Format::Ply;
    if (name == "obj") return Format::Obj;
    if (name == "off") return Format::Off;
    return std::nullopt;
}

// "stl", "ply", "obj" or "off" for a file the tool reads, as the tool chooses it (the name's
// format unless the content clearly says another, which raises ValueError; else the content's),
// else None.
py::object MeshFormat(const py::bytes& path) {
    const std::string file = static_cast<std::string>(path);
    std::optional<kvx::meshio::Format> format;
    try {
        format = kvx::meshio::ChooseFormat(file, kvx::meshio::FormatFromPath(file));
    } catch (const kvx::meshio::MeshError& e) {
        throw py::value_error(e.what());
    }
    if (!format) return py::none();
    static const char* const kNames[] = {"stl", "ply", "obj", "off"};
    return py::str(kNames[static_cast<int>(*format)]);
}

// Reads a mesh file onto the grid as `kvx pack` does: (mesh, warnings, merged points,
// collapsed triangles). Raises ValueError for a file the readers refuse or a coordinate that
// does not fit the grid.
py::tuple ReadMeshFile(const py::bytes& path, const std::string& format, const py::object& name,
                       bool colors, double gridMm, double fileUnitMm) {
    const auto kind = FormatNamed(format);
    if (!kind) throw py::value_error("unknown mesh format '" + format + "'");
    kvx::meshio::GridUnit unit;
    unit.stepMm = gridMm;
    unit.text = kvx::meshio::LengthText(gridMm);
    unit.fileUnitMm = fileUnitMm;
    const std::string file = static_cast<std::string>(path);
    Mesh mesh;
    mesh.stl->SetName(WideText(name));
    mesh.gridStepMm = gridMm;
    kvx::meshio::GridReport report;
    std::vector<std::string> warnings;
    {
        py::gil_scoped_release release;
        try {
            kvx::meshio::FloatMesh read = kvx::meshio::ReadMesh(file, *kind);
            if (!colors) read.colors.clear();
            warnings = std::move(read.warnings);
            report = kvx::meshio::ToGrid(read, unit, file, *mesh.stl);
        } catch (const kvx::meshio::MeshError& e) {
            throw py::value_error(e.what());
        } catch (const kvx::meshio::GridError& e) {
            throw py::value_error(e.what());
        }
    }
    return py::make_tuple(std::move(mesh), warnings, report.mergedPoints,
                          report.collapsedTriangles);
}

// Writes the meshes into one mesh file as `kvx unpack` does, each in `fileUnitMm` from its own
// grid; the file unit's mesh colour (one mesh only) goes with colours. Raises OSError when the
// file cannot be written, ValueError for a format the writers do not have.
void WriteMeshFile(const py::bytes& path, const std::vector<Mesh*>& meshes,
                   const std::string& format, bool colors, bool ascii, const std::string& stlColors,
                   double fileUnitMm, const std::optional<py::bytes>& mtlPath,
                   const std::string& mtlName) {
    const auto kind = FormatNamed(format);
    if (!kind) throw py::value_error("unknown mesh format '" + format + "'");
    kvx::meshio::FloatMesh all;
    bool anyColors = false;
    for (const Mesh* m : meshes) {
        if (m == nullptr) throw py::value_error("a mesh is missing");
        anyColors = anyColors || (colors && m->stl->HasColoredTriangles());
    }
    for (const Mesh* m : meshes) {
        kvx::meshio::GridUnit unit;
        unit.stepMm = m->gridStepMm;
        unit.fileUnitMm = fileUnitMm;
        const kvx::meshio::FloatMesh one = kvx::meshio::FromGrid(*m->stl, unit, colors);
        const auto offset = static_cast<std::uint32_t>(all.points.size() / 3);
        all.points.insert(all.points.end(), one.points.begin(), one.points.end());
        for (const std::uint32_t i : one.indices)
            all.indices.push_back(i + offset);
        if (anyColors) {
            if (one.colors.empty())
                all.colors.resize(all.indices.size() / 3, 0);
            else
                all.colors.insert(all.colors.end(), one.colors.begin(), one.colors.end());
        }
    }
    kvx::meshio::WriteOptions options;
    options.colors = colors;
    options.ascii = ascii;
    options.stlColors =
        stlColors == "header" ? kvx::meshio::StlColors::Header : kvx::meshio::StlColors::ValidBit;
    if (meshes.size() == 1) {
        options.name = kvx::utf8::Encode(meshes.front()->stl->GetName());
        const py::object color = meshes.front()->color;
        if (colors && !color.is_none()) {
            const auto rgb = color.attr("rgb").cast<std::tuple<int, int, int>>();
            all.objectColor =
                std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(std::get<0>(rgb)),
                                            static_cast<std::uint8_t>(std::get<1>(rgb)),
                                            static_cast<std::uint8_t>(std::get<2>(rgb)), 0xFF};
        }
    }
    const std::string file = static_cast<std::string>(path);
    std::optional<std::string> mtl;
    if (mtlPath) mtl = static_cast<std::string>(*mtlPath);
    py::gil_scoped_release release;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::ofstream mtlOut;
    if (mtl) mtlOut.open(*mtl, std::ios::binary | std::ios::trunc);
    if (!out || (mtl && !mtlOut)) {
        py::gil_scoped_acquire acquire;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, (!out ? file : *mtl).c_str());
        throw py::error_already_set();
    }
    try {
        if (*kind == kvx::meshio::Format::Obj)
            kvx::meshio::WriteObj(out, mtl ? &mtlOut : nullptr, mtlName, all, options);
        else
            kvx::meshio::WriteMesh(out, all, *kind, options);
    } catch (const kvx::meshio::MeshError& e) {
        throw py::value_error(e.what());
    }
    out.close();
    if (mtl) mtlOut.close();
    if (!out || (mtl && !mtlOut)) {
        py::gil_scoped_acquire acquire;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, file.c_str());
        throw py::error_already_set();
    }
}

}  // namespace

PYBIND11_MODULE(_kvx, m) {
    m.doc() = "Native part of the kvx module (use kvx, not this).";
    py::class_<Mesh>(m, "Mesh", R"(A triangle mesh.

Attributes: name; points (N x 3 int32); triangles (M x 3 uint32); colors (M uint16 codes, or None
when no triangle has a colour); color (the mesh colour from the file's scene, or None). The arrays
are read-only views of the mesh's buffers, and the mesh lives as long as any of them. Make one
with kvx.mesh(name, points, triangles, colors).)")
        .def_static("from_arrays", &FromArrays, py::arg("name"), py::arg("points"),
                    py::arg("triangles"), py::arg("colors") = py::none())
        .def_property(
            "name", [](const Mesh& mesh) { return Text(mesh.stl->GetName()); },
            [](Mesh& mesh, const py::object& name) { mesh.stl->SetName(WideText(name)); })
        .def_readwrite("color", &Mesh::color)
        .def_readwrite("grid_step_mm", &Mesh::gridStepMm)
        .def("points_mm", &PointsMm,
             "The points in millimetres (float64, N x 3): each grid step times grid_step_mm.")
        .def_property_readonly("points", &Points)
        .def_property_readonly("triangles", &Triangles)
        .def_property_readonly("colors", &Colors)
        .def_property_readonly("point_count",
                               [](const Mesh& mesh) { return mesh.stl->NumberOfPoints(); })
        .def_property_readonly("triangle_count",
                               [](const Mesh& mesh) { return mesh.stl->NumberOfTriangles(); })
        .def("__repr__", [](const Mesh& mesh) {
            return "<kvx.Mesh " + py::repr(Text(mesh.stl->GetName())).cast<std::string>() + ", " +
                   std::to_string(mesh.stl->NumberOfPoints()) + " points, " +
                   std::to_string(mesh.stl->NumberOfTriangles()) + " triangles>";
        });
    m.def("read", &Read, py::arg("path"), py::arg("password"), py::arg("colors"));
    m.def("write", &Write, py::arg("path"), py::arg("meshes"), py::arg("password"),
          py::arg("colors"), py::arg("data_blocks"), py::arg("sfx"), py::arg("units"));
    m.def("mesh_format", &MeshFormat, py::arg("path"));
    m.def("length_text", &kvx::meshio::LengthText, py::arg("mm"));
    m.def("read_mesh_file", &ReadMeshFile, py::arg("path"), py::arg("format"), py::arg("name"),
          py::arg("colors"), py::arg("grid_mm"), py::arg("file_unit_mm"));
    m.def("write_mesh_file", &WriteMeshFile, py::arg("path"), py::arg("meshes"), py::arg("format"),
          py::arg("colors"), py::arg("ascii"), py::arg("stl_colors"), py::arg("file_unit_mm"),
          py::arg("mtl_path"), py::arg("mtl_name"));
    m.attr("triangle_record_bytes") = sizeof(MStlTriangle);
    m.attr("version") = kvx::Version();
#ifdef __SANITIZE_ADDRESS__
    m.attr("_address_sanitizer") = true;
#else
    m.attr("_address_sanitizer") = false;
#endif
}
