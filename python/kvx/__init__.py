"""KVX project files from Python: meshes as numpy arrays.

    >>> import kvx
    >>> f = kvx.read("part.kvx")
    >>> mesh = f.meshes[0]
    >>> mesh.name, mesh.points.shape, mesh.triangles.shape
    ('part', (1234, 3), (2464, 3))
    >>> kvx.write("copy.kvx", f.meshes)

Points are int32 triples on the file's integer grid; ``mesh.points_mm()`` gives them in
millimetres from the file's recorded grid step (``f.grid_step_mm``; 1 µm when the file records
none). Triangles are uint32 point indices; colour codes are the 16-bit binary-STL facet codes
(bit 15 set when a colour is valid, then 5 bits each of red, green and blue). Arrays read from a
file are read-only views of the library's buffers.

Each call releases the interpreter lock while the library works, so threads read and write files
in parallel; processes (``python3 -m kvx convert``) spread the Python-side work too.
"""

from __future__ import annotations

import errno
import os
from dataclasses import dataclass, field
from typing import Iterable, List, NamedTuple, Optional, Sequence, Union

import numpy as np

from . import _kvx

__version__ = _kvx.version

__all__ = [
    "read", "write", "mesh", "to_grid", "from_grid", "KvxFile", "Mesh", "Color",
    "KvxError", "NotKvx", "WrongPassword", "CannotOpen", "CorruptFile",
    "MemoryBudgetExceeded", "TempFileFailed", "CannotWrite", "SelfExtractingFailed",
    "NoMeshes", "FILE_UNITS", "printable", "__version__",
]

Mesh = _kvx.Mesh

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The mesh-file units a file may record by name, in millimetres (as the kvx tool names them).
FILE_UNITS = {"mm": 1.0, "cm": 10.0, "m": 1000.0, "in": 25.4, "ft": 304.8}


class Color(NamedTuple):
    """A mesh colour: 8-bit red, green and blue, and the file's colour kind (0 to 3)."""
    rgb: tuple
    kind: int


# Characters a terminal acts on instead of showing: C0 and C1 controls, and the bidirectional
# controls (marks, embeddings, overrides, isolates).
_UNPRINTABLE = frozenset([*range(0x20), *range(0x7F, 0xA0), 0x061C, 0x200E, 0x200F,
                          *range(0x202A, 0x202F), *range(0x2066, 0x206A)])


def printable(text: Union[str, bytes]) -> str:
    """``text`` (a name or a message from a file) made safe to show on a terminal, as the kvx
    tool shows it: control characters as ``\\x1b``, C1 and bidirectional controls as
    ``\\u0085`` or ``\\u202e``, bytes that are not UTF-8 (bytes, or a str holding them as
    os.fsdecode does) as ``\\xe9``; everything else as it is."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    for ch in text:
        c = ord(ch)
        if c < 0x20 or c == 0x7F:
            out.append(f"\\x{c:02x}")
        elif 0xDC80 <= c <= 0xDCFF:
            out.append(f"\\x{c - 0xDC00:02x}")
        elif c in _UNPRINTABLE or 0xD800 <= c <= 0xDFFF:
            out.append(f"\\u{c:04x}")
        else:
            out.append(ch)
    return "".join(out)


# ---- errors -------------------------------------------------------------------------------------

class KvxError(Exception):
    """A failed read or write. ``code`` is the operator's result code, ``operation`` is
    "import" or "export", ``path`` the file."""

    def __init__(self, message: str, code: int, operation: str, path: str):
        super().__init__(message)
        self.code = code
        self.operation = operation
        self.path = path

    def __reduce__(self):
        # Pickled as it was made, so that it can cross from a worker process to its pool.
        return (type(self), (str(self), self.code, self.operation, self.path))


class NotKvx(KvxError):
    """The file is not a KVX file (no KVX magic word)."""


class WrongPassword(KvxError):
    """The file is password protected and the password is missing or wrong."""


class CannotOpen(KvxError, OSError):
    """The file cannot be opened. It is an OSError too; a file that is not there raises
    FileNotFoundError through this class."""


class _Missing(CannotOpen, FileNotFoundError):
    """CannotOpen for a file that does not exist."""


class CorruptFile(KvxError):
    """The file is damaged or not what a KVX writer produces."""


class MemoryBudgetExceeded(CorruptFile):
    """Reading the file would take more memory than its size allows (it claims far more than it
    holds); on writing, the file would be one that readers refuse for that reason."""


class TempFileFailed(KvxError):
    """The temporary file of a read could not be made."""


class CannotWrite(KvxError):
    """The target file could not be written; what was there before is unchanged."""


class SelfExtractingFailed(CannotWrite):
    """The self-extracting package could not be built (the stub is missing or unreadable)."""


class NoMeshes(KvxError):
    """A write without any mesh: a KVX file holds at least one."""


_IMPORT_ERRORS = {
    0: (CorruptFile, "the file is damaged"),
    3: (NotKvx, "not a KVX file"),
    4: (WrongPassword, "wrong or missing password"),
    5: (CannotOpen, "cannot open the file"),
    6: (CannotOpen, "no file name"),
    10: (CorruptFile, "the file's compressed content is damaged"),
    11: (TempFileFailed, "cannot create the temporary file"),
    12: (MemoryBudgetExceeded, "the file claims more content than its size allows"),
}

_EXPORT_ERRORS = {
    3: (CannotWrite, "no file name"),
    4: (NoMeshes, "no meshes to write"),
    5: (SelfExtractingFailed, "cannot build the self-extracting package"),
    6: (CannotWrite, "cannot write the file"),
    7: (CannotWrite, "cannot write the file's content"),
    8: (MemoryBudgetExceeded, "the meshes would make a file that readers refuse (too dense)"),
}


def _raise(table: dict, code: int, operation: str, path: str) -> None:
    cls, text = table.get(code, (KvxError, "failed"))
    if cls is CannotOpen and operation == "import" and not os.path.lexists(path):
        error = _Missing(f"{path}: no such file ({operation} result {code})", code, operation,
                         path)
        error.errno, error.strerror, error.filename = errno.ENOENT, "no such file", path
        raise error
    raise cls(f"{path}: {text} ({operation} result {code})", code, operation, path)


# ---- grid ---------------------------------------------------------------------------------------

_INT32 = np.iinfo(np.int32)


def to_grid(points: "np.typing.ArrayLike", unit: float = 0.001) -> np.ndarray:
    """Float coordinates onto the integer grid: each divided by ``unit`` (the grid step, in the
    coordinates' own unit: 0.001 puts millimetres on a 1 µm grid) and rounded to the nearest
    step. Raises ValueError when a coordinate is not finite or its step does not fit an int32."""
    if not unit > 0 or not np.isfinite(unit):
        raise ValueError("unit must be a positive length")
    p = np.asarray(points, dtype=np.float64)
    if p.ndim != 2 or p.shape[1] != 3:
        raise ValueError("points must be an N x 3 array")
    steps = np.rint(p / unit)
    if not np.all(np.isfinite(steps)):
        raise ValueError("a coordinate is not a finite number")
    if steps.size and (steps.min() < _INT32.min or steps.max() > _INT32.max):
        worst = float(np.abs(p).max())
        raise ValueError(f"a coordinate ({worst:g}) does not fit the grid of step {unit:g}: "
                         "use a larger unit")
    return steps.astype(np.int32)


def from_grid(points: "np.typing.ArrayLike", unit: float = 0.001) -> np.ndarray:
    """Grid points back to float coordinates (float64): each step times ``unit``."""
    return np.asarray(points, dtype=np.float64) * unit


def _grid_points(points, unit: float) -> np.ndarray:
    p = np.asarray(points)
    if p.ndim != 2 or p.shape[1] != 3:
        raise ValueError("points must be an N x 3 array")
    if p.dtype.kind == "f":
        return to_grid(p, unit)
    if p.dtype.kind not in "iu":
        raise ValueError(f"points must be integers or floats, not {p.dtype}")
    if p.size and (p.min() < _INT32.min or p.max() > _INT32.max):
        raise ValueError("a point does not fit an int32")
    return np.ascontiguousarray(p, dtype=np.int32)


def _indices(triangles, points: int) -> np.ndarray:
    t = np.asarray(triangles)
    if t.ndim != 2 or t.shape[1] != 3:
        raise ValueError("triangles must be an M x 3 array")
    if t.dtype.kind not in "iu":
        raise ValueError(f"triangles must be integer indices, not {t.dtype}")
    if t.size and (t.min() < 0 or t.max() >= points):
        raise ValueError("a triangle names a point the mesh does not have")
    return np.ascontiguousarray(t, dtype=np.uint32)


def _codes(colors, triangles: int) -> Optional[np.ndarray]:
    if colors is None:
        return None
    c = np.asarray(colors)
    if c.ndim != 1 or c.shape[0] != triangles:
        raise ValueError("colors must hold one code per triangle")
    if c.dtype.kind not in "iu" or (c.size and (c.min() < 0 or c.max() > 0xFFFF)):
        raise ValueError("colour codes must be integers from 0 to 65535")
    return np.ascontiguousarray(c, dtype=np.uint16)


def mesh(name: str, points: "np.typing.ArrayLike", triangles: "np.typing.ArrayLike",
         colors: "Optional[np.typing.ArrayLike]" = None, unit: float = 0.001) -> Mesh:
    """A Mesh from arrays (copied): integer points as they are, float points through
    ``to_grid(points, unit)``."""
    p = _grid_points(points, unit)
    t = _indices(triangles, len(p))
    return Mesh.from_arrays(str(name), p, t, _codes(colors, len(t)))


def _as_mesh(item, unit: float) -> Mesh:
    if isinstance(item, Mesh):
        return item
    if isinstance(item, (tuple, list)):
        if len(item) not in (3, 4):
            raise ValueError("a mesh is (name, points, triangles[, colors])")
        return mesh(*item, unit=unit)
    try:
        name, points, triangles = item.name, item.points, item.triangles
    except AttributeError:
        raise TypeError("a mesh is a kvx.Mesh, a (name, points, triangles[, colors]) tuple or "
                        "an object with name, points and triangles") from None
    return mesh(name, points, triangles, getattr(item, "colors", None), unit=unit)


# ---- files --------------------------------------------------------------------------------------

@dataclass
class KvxFile:
    """What a KVX file holds: its meshes (each with its colour when the file's scene gives one),
    the data blocks (uint16 arrays, the unit record left out) and all mesh colours in the file's
    order, and its lengths: the grid step and the unit of the mesh files it came from, in
    millimetres, recorded in the file (``units_recorded``) or assumed (1 µm and mm)."""
    meshes: list
    data_blocks: list = field(default_factory=list)
    colors: list = field(default_factory=list)
    grid_step_mm: float = 0.001
    file_unit_mm: float = 1.0
    units_recorded: bool = False

    def __iter__(self):
        return iter(self.meshes)

    def __len__(self):
        return len(self.meshes)


def _password(password) -> Optional[bytes]:
    """A password as the library takes it: its bytes (a str's UTF-8, with the bytes that are not
    UTF-8 as os.fsdecode holds them)."""
    if password is None or isinstance(password, bytes):
        return password
    return str(password).encode("utf-8", "surrogateescape")


def read(path: PathLike, password: Union[str, bytes, None] = None, colors: bool = True) -> KvxFile:
    """Reads a KVX file. With ``colors``, triangle colours and mesh colours are read too;
    without, every mesh's ``colors`` and ``color`` are None. ``path`` is a str, bytes or
    os.PathLike, taken byte for byte (as os.fsencode gives it); ``password`` a str or bytes.
    Raises a KvxError subclass on failure, never returns part of a file."""
    path = os.fspath(path)
    code, meshes, mesh_colors, blocks, units = _kvx.read(os.fsencode(path), _password(password),
                                                         colors)
    if code != 1:
        _raise(_IMPORT_ERRORS, code, "import", os.fsdecode(path))
    grid_step_mm, file_unit_mm, recorded = units
    palette = [Color((r, g, b), kind) for r, g, b, kind in mesh_colors]
    # The importer lists one colour per mesh for each scene that lists it; with one scene (what
    # writers produce) that is one per mesh, in order.
    for i, m in enumerate(meshes):
        m.color = palette[i] if len(palette) == len(meshes) else None
    return KvxFile(meshes=meshes, data_blocks=blocks, colors=palette, grid_step_mm=grid_step_mm,
                   file_unit_mm=file_unit_mm, units_recorded=recorded)


def _length_mm(value, per_plain: float, what: str) -> float:
    """A length in millimetres: a number (in units of ``per_plain`` mm) or a text with a suffix,
    as the kvx tool takes it ("0.5mm", "10nm", "1um", "2.5cm", "1in")."""
    if isinstance(value, str):
        for suffix, mm in (("nm", 1e-6), ("um", 1e-3), ("µm", 1e-3), ("mm", 1.0), ("cm", 10.0),
                           ("in", 25.4), ("ft", 304.8), ("m", 1000.0)):
            if value.endswith(suffix) and len(value) > len(suffix):
                number, scale = value[:-len(suffix)], mm
                break
        else:
            number, scale = value, per_plain
        try:
            length = float(number) * scale
        except ValueError:
            raise ValueError(f"{what}: {value!r} is not a length (for example 0.5mm)") from None
    else:
        length = float(value) * per_plain
    if not (np.isfinite(length) and 1e-12 <= length <= 1e12):
        raise ValueError(f"{what}: {value!r} is not a positive length")
    return length


def _units(unit: float, grid, file_unit) -> tuple:
    """(grid step in mm, file unit in mm, grid step in the points' unit) for kvx.write."""
    if file_unit is None:
        file_mm = 1.0
    elif isinstance(file_unit, str) and file_unit in FILE_UNITS:
        file_mm = FILE_UNITS[file_unit]
    elif isinstance(file_unit, str):
        raise ValueError(f"file_unit: {file_unit!r} is not one of {', '.join(FILE_UNITS)}")
    else:
        file_mm = _length_mm(file_unit, 1.0, "file_unit")
    if grid is None:
        grid_mm = _length_mm(unit, file_mm, "unit")  # in the points' own unit
    else:
        # A number is millimetres; a text without a suffix is in file units, as for the tool.
        grid_mm = _length_mm(grid, file_mm if isinstance(grid, str) else 1.0, "grid")
    return grid_mm, file_mm, grid_mm / file_mm


def _length_text(mm: float) -> str:
    """ "1um", "0.5mm", "25.4um" for a length in millimetres, as the kvx tool writes them."""
    return _kvx.length_text(mm)


def write(path: PathLike, meshes: Iterable, password: Union[str, bytes, None] = None,
          colors: bool = True, data_blocks: Sequence = (), sfx: Optional[PathLike] = None,
          unit: float = 0.001, grid: Union[float, str, None] = None,
          file_unit: Union[str, float, None] = None) -> None:
    """Writes a KVX file (or, with ``sfx`` naming the stub, a self-extracting package).

    ``meshes``: kvx.Mesh objects (written without a copy), (name, points, triangles[, colors])
    tuples, or objects with those attributes. Points may be integers (taken as grid steps) or
    floats (put on the grid with ``to_grid(points, step)``). With ``colors`` the triangle colour
    codes are written; without, none are (meshes that have them are copied without them).
    ``data_blocks``: sequences of uint16 values. The target is replaced only when the whole file
    could be written. Raises a KvxError subclass on failure.

    Lengths, recorded in the file's unit record as ``kvx pack`` records them: ``file_unit`` is the
    unit of float points ("mm", "cm", "m", "in", "ft" or millimetres; mm by default); ``grid`` the
    grid step, a length in millimetres or a text such as "0.5mm" or "10nm" (a plain number in a
    text is in file units). Without ``grid``, ``unit`` is the grid step in the points' own unit,
    as before: 0.001 puts millimetres on a 1 µm grid."""
    path = os.fspath(path)
    grid_mm, file_mm, step = _units(unit, grid, file_unit)
    items = [_as_mesh(m, step) for m in meshes]
    if not colors:
        # Mesh payloads carry triangle colours of their own: leave them out.
        items = [m if m.colors is None else mesh(m.name, m.points, m.triangles) for m in items]
    blocks = []
    for b in data_blocks:
        a = np.asarray(b)
        if a.ndim != 1 or (a.size and (a.dtype.kind not in "iu" or a.min() < 0 or a.max() > 0xFFFF)):
            raise ValueError("a data block is a sequence of integers from 0 to 65535")
        blocks.append(np.ascontiguousarray(a, dtype=np.uint16))
    code = _kvx.write(os.fsencode(path), items, _password(password), colors, blocks,
                      None if sfx is None else os.fsencode(sfx), (grid_mm, file_mm))
    if code != 1:
        _raise(_EXPORT_ERRORS, code, "export", os.fsdecode(path))


def _register_meshio() -> None:
    """``meshio.read("x.kvx")`` works once kvx is imported, when meshio is there."""
    try:
        import meshio  # noqa: F401
    except Exception:  # meshio is optional; any failure to import it leaves it out
        return
    from . import meshio_plugin

    meshio_plugin.register()


_register_meshio()
