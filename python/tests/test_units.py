"""One meaning everywhere: a file's lengths, names and colours are the same in the kvx tool and
in Python, and Python installs and converts as its users expect."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import kvx
from conftest import canonical, grid_mesh

KVX_CLI = os.environ.get("KVX_CLI")
SOURCE = Path(os.environ.get("KVX_SOURCE_DIR", Path(__file__).resolve().parents[2]))
TORUS = SOURCE / "samples" / "torus.stl"

needs_tool = pytest.mark.skipif(not KVX_CLI, reason="the kvx tool is not built")


def tool(*args, cwd=None, check=True):
    run = subprocess.run([KVX_CLI, *map(str, args)], cwd=cwd, capture_output=True, timeout=300)
    if check:
        assert run.returncode == 0, run.stderr.decode()
    return run


def convert(*args, cwd):
    return subprocess.run([sys.executable, "-m", "kvx", "convert", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


# (how the file is written, grid step in mm, file unit in mm)
UNIT_CASES = [
    ("defaults", {}, 0.001, 1.0),
    ("grid", {"grid": "0.5mm"}, 0.5, 1.0),
    ("grid and inches", {"grid": "0.5mm", "file_unit": "in"}, 0.5, 25.4),
    ("fine grid in metres", {"grid": "10nm", "file_unit": "m"}, 1e-5, 1000.0),
    ("unit in file units", {"unit": 0.01, "file_unit": "cm"}, 0.1, 10.0),
    ("grid as millimetres", {"grid": 0.25}, 0.25, 1.0),
]


@pytest.mark.parametrize("what,options,grid_mm,file_mm", UNIT_CASES, ids=[c[0] for c in UNIT_CASES])
def test_units_recorded_by_write_and_read_back(tmp_path, what, options, grid_mm, file_mm):
    points = np.array([[0.0, 0.0, 0.0], [2.0, 0.0, 0.0], [0.0, 1.0, 0.5]])  # in file units
    kvx.write(tmp_path / "u.kvx", [("u", points, [[0, 1, 2]])], data_blocks=[[7, 8]], **options)
    f = kvx.read(tmp_path / "u.kvx")
    assert (f.grid_step_mm, f.file_unit_mm, f.units_recorded) == pytest.approx((grid_mm, file_mm, True))
    assert [list(b) for b in f.data_blocks] == [[7, 8]]  # the record is not a data block
    m = f.meshes[0]
    assert m.grid_step_mm == pytest.approx(grid_mm)
    box = m.points_mm().max(axis=0) - m.points_mm().min(axis=0)
    assert box == pytest.approx(np.array([2.0, 1.0, 0.5]) * file_mm, abs=grid_mm)
    if KVX_CLI:
        info = json.loads(tool("info", tmp_path / "u.kvx", "--json").stdout)
        assert info["unit_mm"] == pytest.approx(grid_mm) and info["unit_recorded"]
        assert info["data_blocks"] == [{"name": None, "bytes": 4}]
        assert np.array(info["meshes"][0]["box_mm"]) == pytest.approx(
            np.array([m.points_mm().min(axis=0), m.points_mm().max(axis=0)]))


def test_files_without_a_record_assume_the_defaults(tmp_path):
    points, tris, _ = grid_mesh(2)
    kvx.write(tmp_path / "p.kvx", [("p", points, tris)])
    f = kvx.read(tmp_path / "p.kvx")
    assert f.units_recorded  # kvx.write records, as pack does
    # A file from a writer that records nothing: the block list holds what it added.
    from kvx import _kvx
    raw = kvx.mesh("p", points, tris)
    assert _kvx.write(os.fsencode(tmp_path / "n.kvx"), [raw], None, True, [], None, None) == 1
    g = kvx.read(tmp_path / "n.kvx")
    assert (g.grid_step_mm, g.file_unit_mm, g.units_recorded) == (0.001, 1.0, False)
    for bad in ({"grid": "fast"}, {"grid": -1}, {"file_unit": "furlong"}, {"grid": "0mm"}):
        with pytest.raises(ValueError):
            kvx.write(tmp_path / "bad.kvx", [("p", points, tris)], **bad)


@needs_tool
def test_packed_files_read_at_their_true_size(tmp_path):
    """kvx pack --grid 0.5mm --file-unit in: Python, meshio and kvx info agree in millimetres."""
    meshio = pytest.importorskip("meshio")
    tool("pack", TORUS, "-o", tmp_path / "t.kvx", "--grid", "0.5mm", "--file-unit", "in", "-q")
    info = json.loads(tool("info", tmp_path / "t.kvx", "--json").stdout)
    box_mm = np.array(info["meshes"][0]["box_mm"])
    f = kvx.read(tmp_path / "t.kvx")
    assert (f.grid_step_mm, f.file_unit_mm) == (0.5, 25.4)
    assert f.data_blocks == []
    mm = f.meshes[0].points_mm()
    assert np.array([mm.min(axis=0), mm.max(axis=0)]) == pytest.approx(box_mm, abs=1e-6)
    m = meshio.read(tmp_path / "t.kvx")  # registered by import kvx alone
    assert np.array([m.points.min(axis=0), m.points.max(axis=0)]) == pytest.approx(box_mm)


@needs_tool
def test_convert_writes_what_the_tool_writes(tmp_path):
    tool("pack", TORUS, "-o", tmp_path / "t.kvx", "--grid", "0.5mm", "--file-unit", "in", "-q")
    # KVX to STL: the bytes kvx unpack writes (binary, colours, true size in the file's unit).
    tool("unpack", tmp_path / "t.kvx", "-o", tmp_path / "unpacked", "-q")
    run = convert(tmp_path / "t.kvx", "-o", tmp_path / "converted", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "converted" / "t.stl").read_bytes() == \
        (tmp_path / "unpacked" / "torus.stl").read_bytes()
    # A mesh file to KVX: what pack makes of it (name, colours, unit record).
    run = convert(TORUS, "-o", tmp_path / "k", "--grid", "0.5mm", "--file-unit", "in", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    ours = json.loads(tool("info", tmp_path / "k" / "torus.kvx", "--json").stdout)
    packed = json.loads(tool("info", tmp_path / "t.kvx", "--json").stdout)
    for key in ("unit_mm", "file_unit_mm", "unit_recorded", "triangles", "meshes"):
        assert ours[key] == packed[key], key
    assert ours["meshes"][0]["name"] == "torus" and ours["meshes"][0]["colored_triangles"] == 2304
    assert tool("compare", tmp_path / "k" / "torus.kvx", tmp_path / "t.kvx", "--colors").returncode == 0


@needs_tool
def test_convert_reads_every_format_the_tool_reads(tmp_path):
    (tmp_path / "dino.off").write_text(
        "COFF\n4 2 0\n0 0 0 255 0 0 255\n10 0 0 255 0 0 255\n0 10 0 255 0 0 255\n"
        "0 0 10 0 0 255 255\n3 0 1 2\n3 0 1 3\n")
    tool("pack", TORUS, "-o", tmp_path / "t.kvx", "-q")
    tool("unpack", tmp_path / "t.kvx", "-o", tmp_path / "ply", "--format", "ply", "-q")
    (tmp_path / "ply" / "torus.ply").rename(tmp_path / "colored.ply")
    for source, colored in (("dino.off", 2), ("colored.ply", 2304), (TORUS, 2304)):
        run = convert(source, "-o", tmp_path / "out", cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        target = tmp_path / "out" / (Path(source).stem + ".kvx")
        info = json.loads(tool("info", target, "--json").stdout)
        assert info["meshes"][0]["colored_triangles"] == colored, source
        tool("pack", source, "-o", tmp_path / "packed.kvx", "-q", "-f", cwd=tmp_path)
        assert tool("compare", target, tmp_path / "packed.kvx", "--colors",
                    check=False).returncode == 0, source


def test_convert_goes_on_past_files_meshio_gives_up_on(tmp_path):
    """Debian's meshio calls sys.exit(1) on a file it cannot read: that file fails, the others
    convert."""
    pytest.importorskip("meshio")
    points, tris, _ = grid_mesh(3)
    kvx.write(tmp_path / "a.kvx", [("a", points, tris)])
    (tmp_path / "broken.vtk").write_bytes(b"# vtk DataFile Version 4.2\nnonsense\n")
    run = convert(tmp_path / "a.kvx", tmp_path / "broken.vtk", "-o", tmp_path / "out", "-j", "2",
                  cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert "1 converted, 1 failed" in run.stderr
    assert "broken.vtk FAILED: ConversionError" in run.stderr and "meshio gave up" in run.stderr
    assert (tmp_path / "out" / "a.stl").exists()


def test_python_conventions(tmp_path):
    assert kvx.__version__.count(".") == 2
    with pytest.raises(FileNotFoundError) as e:
        kvx.read(tmp_path / "missing.kvx")
    assert isinstance(e.value, kvx.CannotOpen) and isinstance(e.value, OSError)
    assert e.value.filename == str(tmp_path / "missing.kvx")
    (tmp_path / "folder.kvx").mkdir()
    with pytest.raises(kvx.CannotOpen) as e:
        kvx.read(tmp_path / "folder.kvx")
    assert not isinstance(e.value, FileNotFoundError)
    assert (Path(kvx.__file__).parent / "py.typed").exists()
    # import kvx alone registers the meshio format (and importing the plugin again is harmless).
    code = ("import kvx, meshio; "
            "assert 'kvx' in meshio._helpers.reader_map; "
            "import kvx.meshio_plugin")
    if pytest.importorskip("meshio"):
        assert subprocess.run([sys.executable, "-c", code], timeout=60).returncode == 0


@pytest.mark.skipif(not os.environ.get("KVX_PIP_TEST"), reason="the release build runs it")
def test_pip_installs_into_a_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=120)
    python = venv / "bin" / "python3"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    run = subprocess.run([str(python), "-m", "pip", "install", "--no-index",
                          "--no-build-isolation", "--quiet", str(SOURCE)], env=env,
                         capture_output=True, text=True, timeout=1500)
    assert run.returncode == 0, run.stdout + run.stderr
    points, tris, colors = grid_mesh(4, colored=True)
    code = ("import sys, kvx, numpy as np; "
            "assert kvx.__file__.startswith(sys.prefix), kvx.__file__; "
            f"kvx.write('x.kvx', [('x', np.array({points.tolist()}), {tris.tolist()})]); "
            "print(kvx.read('x.kvx').meshes[0].triangle_count)")
    run = subprocess.run([str(python), "-c", code], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str(len(tris))
