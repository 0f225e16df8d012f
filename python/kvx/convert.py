"""File conversion, one file per call, for process pools and clusters.

``convert_file(source, folder)`` converts a mesh file (any format meshio reads: STL, PLY, OBJ,
OFF, ...) into a KVX file, or a KVX file into a mesh file (``to``, by default STL), named after the
source in ``folder``. It returns the path written and raises on failure. The target is written
under a temporary name beside it and then put in place: it appears complete or not at all, with
mode 0666 less the umask, and an existing file is replaced only with ``force``.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

import kvx


def target_for(source, folder, to: str | None = None) -> Path:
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


def convert_file(source, folder, to: str | None = None, unit: float = 0.001,
                 password: str | None = None, force: bool = False) -> str:
    import meshio

    from . import meshio_plugin

    source = Path(source)
    target = target_for(source, folder, to)
    if target.exists() and source.exists() and os.path.samefile(source, target):
        raise FileExistsError(f"{target}: is the source itself")
    if not force and os.path.lexists(target):
        raise FileExistsError(f"{target}: exists already (use --force to replace it)")
    Path(folder).mkdir(parents=True, exist_ok=True)
    if source.suffix.lower() == ".kvx":
        mesh = meshio_plugin.read(source, unit=unit, password=password)
    else:
        mesh = meshio.read(source)
    fd, temporary = tempfile.mkstemp(dir=target.parent, prefix=".kvx-", suffix=target.suffix)
    os.close(fd)
    try:
        if target.suffix.lower() == ".kvx":
            meshio_plugin.write(temporary, mesh, unit=unit, password=password)
        else:
            meshio.write(temporary, mesh)
        _place(temporary, target, force)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)
    return str(target)
