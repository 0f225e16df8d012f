"""File conversion, one file per call, for process pools and clusters.

``convert_file(source, folder)`` converts a mesh file into a KVX file, or a KVX file into a mesh
file (``to``, by default STL), named after the source in ``folder``, and returns the path it
wrote. STL, PLY, OBJ and OFF go through the kvx tool's own readers and writers, so the result is
what ``kvx pack`` and ``kvx unpack`` make of the same file: colours, names, the unit record,
binary output, true size. Other formats go through meshio when it is installed.

The target is written under a temporary name beside it and then put in place: it appears
complete or not at all, with mode 0666 less the umask, and an existing file is replaced only
with ``force``; a source never is. A failure raises ``ConversionError`` (or a ``kvx.KvxError``
for a KVX file that cannot be read or written), never ``SystemExit``, also where meshio gives
up by calling ``sys.exit``.
"""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path
from typing import List, Optional, Union

import numpy as np

import kvx
from kvx import _kvx

TOOL_FORMATS = ("stl", "ply", "obj", "off")


class ConversionError(Exception):
    """A source that cannot be read or a target that cannot be written."""


def target_for(source, folder, to: Optional[str] = None) -> Path:
    source = Path(source)
    if to is None:
        to = "stl" if source.suffix.lower() == ".kvx" else "kvx"
    return Path(folder) / (source.stem + "." + to.lstrip("."))


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _place(temporary: str, target: Path, force: bool) -> None:
    """Moves ``temporary`` to ``target``; without ``force`` an existing target, also one that
    appeared meanwhile, is never replaced (FileExistsError)."""
    os.chmod(temporary, 0o666 & ~_umask())
    if force:
        os.replace(temporary, target)
    else:
        os.link(temporary, target)  # fails when the target exists
        os.remove(temporary)


class _Staged:
    """A temporary file beside ``target`` with its suffix, removed unless placed."""

    def __init__(self, target: Path):
        self.target = target
        fd, self.path = tempfile.mkstemp(dir=target.parent, prefix=".kvx-", suffix=target.suffix)
        os.close(fd)

    def place(self, force: bool) -> None:
        _place(self.path, self.target, force)

    def discard(self) -> None:
        if os.path.exists(self.path):
            os.remove(self.path)


def _meshio():
    try:
        import meshio
    except ImportError:
        raise ConversionError("meshio is not installed: only STL, PLY, OBJ, OFF and KVX files "
                              "convert without it") from None
    return meshio


def _guarded(call, what: str):
    """Runs a meshio call; its ``sys.exit`` becomes a ConversionError."""
    try:
        return call()
    except SystemExit as e:
        raise ConversionError(f"{what}: meshio gave up (exit status {e.code})") from None
    except ConversionError:
        raise
    except Exception as e:
        raise ConversionError(f"{what}: {type(e).__name__}: {e}") from e


def _warn(source, text: str) -> None:
    print(f"kvx: warning: {kvx.printable(os.fsdecode(source))}: {kvx.printable(text)}",
          file=sys.stderr, flush=True)


def _read_source(source: Path, grid_mm: float, file_unit_mm: float, colors: bool) -> kvx.Mesh:
    """A mesh file on the grid, named after the file, as ``kvx pack`` reads it."""
    raw = os.fsencode(source)
    try:
        fmt = _kvx.mesh_format(raw)
    except ValueError as e:
        raise ConversionError(f"{source}: {e}") from None
    if fmt is not None:
        try:
            mesh, warnings, merged, collapsed = _kvx.read_mesh_file(
                raw, fmt, source.stem, colors, grid_mm, file_unit_mm)
        except ValueError as e:
            raise ConversionError(f"{source}: {e}") from None
        for w in warnings:
            _warn(source, w)
        if merged:
            _warn(source, f"on the {kvx._length_text(grid_mm)} grid, {merged:,} points merged "
                          f"with another and {collapsed:,} triangles became degenerate")
        return mesh
    meshio = _meshio()
    m = _guarded(lambda: meshio.read(source), str(source))
    triangles = [np.asarray(b.data) for b in m.cells if b.type == "triangle"]
    if not triangles:
        raise ConversionError(f"{source}: no triangles (meshio read "
                              f"{', '.join(b.type for b in m.cells) or 'no cells'})")
    points = np.asarray(m.points, dtype=np.float64)
    if points.shape[1] == 2:
        points = np.column_stack([points, np.zeros(len(points))])
    step = grid_mm / file_unit_mm
    result = kvx.mesh(source.stem, points, np.concatenate(triangles), unit=step)
    result.grid_step_mm = grid_mm
    return result


def _write_target(f: kvx.KvxFile, target: Path, staged: List[_Staged], colors: bool) -> None:
    """A KVX file's meshes as one mesh file, as ``kvx unpack`` writes each."""
    fmt = target.suffix.lower().lstrip(".")
    if fmt in TOOL_FORMATS:
        out = _Staged(target)
        staged.append(out)
        mtl_path, mtl_name = None, ""
        if fmt == "obj" and colors and any(m.colors is not None for m in f.meshes):
            mtl = _Staged(target.with_suffix(".mtl"))
            staged.insert(0, mtl)  # the library goes in place before the OBJ that names it
            mtl_path, mtl_name = os.fsencode(mtl.path), mtl.target.name
        try:
            _kvx.write_mesh_file(os.fsencode(out.path), f.meshes, fmt, colors, False,
                                 "valid-bit", f.file_unit_mm, mtl_path, mtl_name)
        except (ValueError, OSError) as e:
            raise ConversionError(f"{target}: {e}") from None
        return
    meshio = _meshio()
    points, cells, offset = [], [], 0
    for m in f.meshes:
        points.append(m.points_mm() / f.file_unit_mm)
        cells.append(("triangle", m.triangles.astype(np.int64) + offset))
        offset += len(m.points)
    out = _Staged(target)
    staged.append(out)
    _guarded(lambda: meshio.write(out.path, meshio.Mesh(
        np.concatenate(points) if points else np.zeros((0, 3)), cells)), str(target))


def convert_file(source, folder, to: Optional[str] = None, unit: float = 0.001,
                 password: Union[str, bytes, None] = None, force: bool = False,
                 grid: Union[float, str, None] = None,
                 file_unit: Union[str, float, None] = None) -> str:
    """Converts ``source`` into ``folder`` (see the module's description). Lengths as in
    ``kvx.write``: ``file_unit`` is the unit of a mesh file (mm by default), ``grid`` the grid
    step (a length such as "0.5mm"), ``unit`` the grid step in file units where ``grid`` is not
    given. A KVX source is written in the unit it records."""
    source = Path(source)
    target = target_for(source, folder, to)
    if target.exists() and source.exists() and os.path.samefile(source, target):
        raise FileExistsError(f"{target}: is the source itself")
    if not force and os.path.lexists(target):
        raise FileExistsError(f"{target}: exists already (use --force to replace it)")
    Path(folder).mkdir(parents=True, exist_ok=True)
    staged: List[_Staged] = []
    try:
        if source.suffix.lower() == ".kvx":
            f = kvx.read(source, password=password)
            _write_target(f, target, staged, colors=True)
        else:
            grid_mm, file_unit_mm, _ = kvx._units(unit, grid, file_unit)
            mesh = _read_source(source, grid_mm, file_unit_mm, colors=True)
            if target.suffix.lower() != ".kvx":
                raise ConversionError(f"{target}: mesh files become KVX files (--to kvx)")
            out = _Staged(target)
            staged.append(out)
            kvx.write(out.path, [mesh], password=password, grid=grid_mm, file_unit=file_unit_mm)
        for s in staged:
            s.place(force)
    finally:
        for s in staged:
            s.discard()
    return str(target)
