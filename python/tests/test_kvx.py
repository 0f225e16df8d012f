import gc
import os
import pickle
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kvx
from conftest import canonical, grid_mesh


def content(mesh):
    return canonical(mesh.points, mesh.triangles, mesh.colors)


@pytest.mark.parametrize("colors", [True, False])
@pytest.mark.parametrize("password", [None, "s3cret"])
def test_round_trip(tmp_path, colors, password):
    a = grid_mesh(5, colored=True)
    b = grid_mesh(3, colored=False, offset=10_000)
    path = tmp_path / "two.kvx"
    blocks = [np.array([1, 2, 65535], dtype=np.uint16), [7]]
    kvx.write(path, [("first", *a), ("second", *b)], password=password, colors=colors,
              data_blocks=blocks)
    f = kvx.read(path, password=password, colors=colors)
    assert [m.name for m in f.meshes] == ["first", "second"]
    assert content(f.meshes[0]) == canonical(a[0], a[1], a[2] if colors else None)
    assert content(f.meshes[1]) == canonical(b[0], b[1])
    assert f.meshes[1].colors is None
    for m in f.meshes:
        assert m.points.dtype == np.int32 and m.points.shape[1] == 3
        assert m.triangles.dtype == np.uint32 and m.triangles.shape[1] == 3
        assert m.color is None if not colors else isinstance(m.color, kvx.Color)
    assert [list(b) for b in f.data_blocks] == [[1, 2, 65535], [7]]
    assert all(b.dtype == np.uint16 for b in f.data_blocks)


def test_meshes_read_back_are_written_as_they_are(tmp_path):
    points, tris, colors = grid_mesh(4, colored=True)
    kvx.write(tmp_path / "a.kvx", [kvx.mesh("m", points, tris, colors)])
    first = kvx.read(tmp_path / "a.kvx").meshes[0]
    kvx.write(tmp_path / "b.kvx", [first])
    again = kvx.read(tmp_path / "b.kvx").meshes[0]
    assert again.name == "m" and content(again) == content(first)


def test_objects_with_attributes_and_float_points(tmp_path):
    class Part:
        name = "part"
        points = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0015, 2.5]])
        triangles = np.array([[0, 1, 2]])

    kvx.write(tmp_path / "p.kvx", [Part()])
    m = kvx.read(tmp_path / "p.kvx").meshes[0]
    assert content(m) == canonical([[0, 0, 0], [1000, 0, 0], [0, 2, 2500]], [[0, 1, 2]])
    np.testing.assert_allclose(kvx.from_grid(np.sort(m.points, axis=0)),
                               [[0, 0, 0], [0, 0, 0], [1, 0.002, 2.5]])


def test_arrays_are_views_of_the_library_buffers(tmp_path):
    points, tris, colors = grid_mesh(4, colored=True)
    kvx.write(tmp_path / "a.kvx", [("m", points, tris, colors)])
    m = kvx.read(tmp_path / "a.kvx").meshes[0]
    p, t, c = m.points, m.triangles, m.colors
    # Every view of a mesh's points is the same memory; triangles and colours are strided
    # over the same triangle records.
    assert np.shares_memory(p, m.points)
    record = kvx._kvx.triangle_record_bytes
    assert t.strides == (record, 4) and c.strides == (record,)
    start = lambda a: a.__array_interface__["data"][0]
    assert 0 < start(c) - start(t) < record
    assert p.base is m and t.base is m
    assert not p.flags.writeable and not t.flags.writeable
    with pytest.raises(ValueError):
        p[0, 0] = 5
    # The arrays keep the mesh alive.
    expected = content(m)
    del m
    gc.collect()
    assert canonical(p, t, c) == expected


def test_to_grid():
    np.testing.assert_array_equal(kvx.to_grid([[0.0014, -0.0016, 2.0]]), [[1, -2, 2000]])
    np.testing.assert_array_equal(kvx.to_grid([[1.5, 2, 3]], unit=0.5), [[3, 4, 6]])
    for bad in ([[np.nan, 0, 0]], [[np.inf, 0, 0]], [[3e6, 0, 0]], [[-2.2e6, 0, 0]]):
        with pytest.raises(ValueError):
            kvx.to_grid(bad)
    with pytest.raises(ValueError):
        kvx.to_grid([[1, 2, 3]], unit=0)


@pytest.mark.parametrize("mesh", [
    ("bad index", [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 3]]),
    ("negative index", [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, -1]]),
    ("points not N x 3", [[0, 0], [1, 0], [0, 1]], [[0, 1, 2]]),
    ("point beyond int32", [[0, 0, 2**31], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]]),
    ("colours of the wrong count", [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], [1, 2]),
    ("colour beyond 16 bits", [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], [70000]),
])
def test_invalid_meshes_are_refused_before_writing(tmp_path, mesh):
    target = tmp_path / "x.kvx"
    target.write_bytes(b"old")
    with pytest.raises(ValueError):
        kvx.write(target, [mesh])
    assert target.read_bytes() == b"old"


def protected(tmp_path):
    path = tmp_path / "protected.kvx"
    kvx.write(path, [("m", *grid_mesh(2)[:2])], password="right")
    return path


def truncated(tmp_path):
    path = tmp_path / "cut.kvx"
    kvx.write(path, [("m", *grid_mesh(8)[:2])])
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    return path


@pytest.mark.parametrize("make, password, error, code", [
    (lambda d: d / "missing.kvx", None, kvx.CannotOpen, 5),
    (lambda d: (d / "text.kvx").write_text("solid x\nendsolid x\n") and d / "text.kvx", None,
     kvx.NotKvx, 3),
    (protected, None, kvx.WrongPassword, 4),
    (protected, "wrong", kvx.WrongPassword, 4),
    (truncated, None, kvx.CorruptFile, None),
])
def test_read_errors(tmp_path, make, password, error, code):
    path = make(tmp_path)
    with pytest.raises(error) as caught:
        kvx.read(path, password=password)
    assert isinstance(caught.value, kvx.KvxError)
    assert caught.value.operation == "import" and caught.value.path == str(path)
    if code is not None:
        assert caught.value.code == code
    # It crosses processes (a worker pool pickles it) as it is.
    back = pickle.loads(pickle.dumps(caught.value))
    assert type(back) is type(caught.value) and str(back) == str(caught.value)
    assert (back.code, back.operation, back.path) == (code if code is not None else back.code,
                                                     "import", str(path))


def test_write_errors(tmp_path):
    mesh = ("m", *grid_mesh(2)[:2])
    with pytest.raises(kvx.NoMeshes) as caught:
        kvx.write(tmp_path / "none.kvx", [])
    assert caught.value.code == 4
    with pytest.raises(kvx.CannotWrite) as caught:
        kvx.write(tmp_path / "no" / "such" / "folder.kvx", [mesh])
    assert caught.value.code == 6 and caught.value.operation == "export"
    with pytest.raises(kvx.SelfExtractingFailed) as caught:
        kvx.write(tmp_path / "p.kvx", [mesh], sfx=tmp_path / "no-stub")
    assert isinstance(caught.value, kvx.CannotWrite) and caught.value.code == 5
    assert not (tmp_path / "p.exe").exists()


@pytest.mark.skipif("KVX_SFX_STUB" not in os.environ, reason="the stub is built by CMake")
def test_self_extracting_package(tmp_path):
    kvx.write(tmp_path / "p.kvx", [("m", *grid_mesh(2)[:2])], sfx=os.environ["KVX_SFX_STUB"])
    package = tmp_path / "p.exe"
    assert package.exists() and package.stat().st_size > 0


def test_hostile_files_raise(tmp_path):
    good = tmp_path / "good.kvx"
    kvx.write(good, [("m", *grid_mesh(6, colored=True))])
    data = good.read_bytes()
    rng = np.random.default_rng(5)
    cases = [data[:8] + bytes(rng.integers(0, 256, 300, dtype=np.uint8)), data[:8]]
    for i in range(8, len(data), max(1, len(data) // 40)):
        flipped = bytearray(data)
        flipped[i] ^= 0x10
        cases.append(bytes(flipped))
    corpus = os.path.join(os.path.dirname(__file__), "..", "..", "fuzz", "corpus", "fuzz_envelope")
    if os.path.isdir(corpus):
        cases += [open(os.path.join(corpus, f), "rb").read() for f in sorted(os.listdir(corpus))]
    for k, case in enumerate(cases):
        path = tmp_path / f"bad{k}.kvx"
        path.write_bytes(case)
        try:
            f = kvx.read(path)
        except kvx.KvxError:
            continue
        # A read that succeeds gives sound meshes.
        for m in f.meshes:
            assert m.triangles.size == 0 or m.triangles.max() < len(m.points)


def test_threads_read_and_write_in_parallel(tmp_path):
    """Several threads read and write files of their own at once, every result checked."""
    failures = []

    def work(i):
        points, tris, colors = grid_mesh(8 + i, colored=True, offset=i)
        expected = canonical(points, tris, colors)
        for r in range(8):
            path = tmp_path / f"t{i}r{r}.kvx"
            kvx.write(path, [(f"t{i}", points, tris, colors)], password="pw" if r % 2 else None)
            m = kvx.read(path, password="pw" if r % 2 else None).meshes[0]
            if m.name != f"t{i}" or content(m) != expected:
                failures.append((i, r))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


@pytest.mark.skipif(kvx._kvx._address_sanitizer,
                    reason="AddressSanitizer's allocator hangs children forked beside threads")
def test_fork_while_threads_read(tmp_path):
    """A child forked while other threads are inside kvx.read can read and write at once."""
    points, tris, colors = grid_mesh(20, colored=True)
    busy = tmp_path / "busy.kvx"
    kvx.write(busy, [("busy", points, tris, colors)])
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            kvx.read(busy)

    threads = [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    hung = []
    try:
        for i in range(50):
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    own = tmp_path / f"child{i}.kvx"
                    kvx.write(own, [("child", points, tris, colors)])
                    m = kvx.read(own).meshes[0]
                    code = 0 if content(m) == canonical(points, tris, colors) else 2
                finally:
                    os._exit(code)
            deadline = time.monotonic() + 10
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done == pid:
                    if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
                        hung.append((i, status))
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    hung.append((i, "hung"))
                    break
                time.sleep(0.005)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not hung


def test_convert_command(tmp_path):
    meshio = pytest.importorskip("meshio")
    sources = []
    for i in range(3):
        points, tris, _ = grid_mesh(3 + i)
        path = tmp_path / f"part{i}.stl"
        meshio.write(path, meshio.Mesh(points * 0.001, [("triangle", tris)]), binary=True)
        sources.append(str(path))
    (tmp_path / "broken.stl").write_bytes(b"\0" * 10)
    out = tmp_path / "out"
    run = subprocess.run([sys.executable, "-m", "kvx", "convert", *sources,
                          str(tmp_path / "broken.stl"), "-o", str(out), "-j", "2"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, run.stderr
    assert "3 converted, 1 failed" in run.stderr
    for i in range(3):
        m = kvx.read(out / f"part{i}.kvx").meshes[0]
        points, tris, _ = grid_mesh(3 + i)
        assert content(m) == canonical(points, tris)
    # And back to STL.
    back = subprocess.run([sys.executable, "-m", "kvx", "convert", str(out / "part0.kvx"), "-o",
                           str(tmp_path / "back")], capture_output=True, text=True, timeout=300)
    assert back.returncode == 0, back.stderr
    stl = meshio.read(tmp_path / "back" / "part0.stl")
    assert len(stl.cells_dict["triangle"]) == len(grid_mesh(3)[1])


def test_names_paths_and_passwords_are_byte_exact(tmp_path):
    """Paths, names and passwords that are not UTF-8 cross byte for byte, as os.fsdecode holds
    them (U+DC80..U+DCFF for each such byte)."""
    points, tris, _ = grid_mesh(3)
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9.kvx"
    name = os.fsdecode(b"part \xff\xfe")
    for path in (raw, os.fsdecode(raw)):
        kvx.write(path, [(name, points, tris)], password=b"caf\xe9")
        assert os.path.exists(raw)
        m = kvx.read(path, password=os.fsdecode(b"caf\xe9")).meshes[0]
        assert m.name == name
        assert os.fsencode(m.name) == b"part \xff\xfe"
        for wrong in (b"caf\xe8", b"caf\xff", "café"):
            with pytest.raises(kvx.WrongPassword):
                kvx.read(path, password=wrong)
        os.remove(raw)


@pytest.mark.parametrize("text, shown", [
    ("plain name é", "plain name é"),
    ("\x1b]0;owned\x07", "\\x1b]0;owned\\x07"),
    ("tail\x85\u061c\u202egpj.exe", "tail\\u0085\\u061c\\u202egpj.exe"),
    ("\u2066iso\u2069\u200f", "\\u2066iso\\u2069\\u200f"),
    (os.fsdecode(b"caf\xe9"), "caf\\xe9"),
    (b"caf\xe9\xc2\x9b", "caf\\xe9\\u009b"),
])
def test_printable_escapes_as_the_tool_does(text, shown):
    assert kvx.printable(text) == shown


def test_convert_messages_are_escaped(tmp_path):
    # A face corner holding CSI (U+009B) and a file named with an escape sequence: the reader's
    # message quotes both, and neither reaches the terminal raw.
    name = "bad\x1b[2J.obj"
    (tmp_path / name).write_bytes(b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 \xc2\x9b3\n")
    run = _run_convert(name, "-o", "out", cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert "\x1b" not in run.stderr and "\x9b" not in run.stderr, repr(run.stderr)
    assert "bad\\x1b[2J.obj" in run.stderr, run.stderr


def _run_convert(*args, cwd):
    return subprocess.run([sys.executable, "-m", "kvx", "convert", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_convert_never_replaces_what_the_user_has(tmp_path):
    meshio = pytest.importorskip("meshio")
    points, tris, _ = grid_mesh(3)
    meshio.write(tmp_path / "part.stl", meshio.Mesh(points * 0.001, [("triangle", tris)]),
                 binary=True)
    kvx.write(tmp_path / "part.kvx", [("part", points, tris)])
    sources = {p: p.read_bytes() for p in (tmp_path / "part.stl", tmp_path / "part.kvx")}

    # Each source is the other's target: refused, whatever --force says.
    for force in ([], ["--force"]):
        run = _run_convert("part.stl", "part.kvx", "-o", ".", *force, cwd=tmp_path)
        assert run.returncode == 2, run.stderr
        assert "is a source" in run.stderr
        assert all(p.read_bytes() == b for p, b in sources.items())

    # The same, reached through a link to the folder or by a hard link.
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "part.stl").write_bytes(sources[tmp_path / "part.stl"])
    (tmp_path / "via").symlink_to("src")
    os.link(tmp_path / "part.stl", tmp_path / "hard.stl")
    for args in (["part.kvx", "src/part.stl", "-o", "via", "--to", "stl"],
                 ["part.kvx", "src/../src/part.stl", "-o", "./via/.", "--to", "stl"],
                 ["part.kvx", "hard.stl", "-o", ".", "--to", "stl"]):
        before = (tmp_path / "src" / "part.stl").read_bytes()
        run = _run_convert(*args, "--force", cwd=tmp_path)
        assert run.returncode == 2, (args, run.stderr)
        assert "is a source" in run.stderr or "same target" in run.stderr, run.stderr
        assert (tmp_path / "src" / "part.stl").read_bytes() == before
        assert all(p.read_bytes() == b for p, b in sources.items())

    # An unrelated file at the target's name stays, unless --force.
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "part.ply").write_bytes(b"mine")
    run = _run_convert("part.kvx", "-o", "out", "--to", "ply", cwd=tmp_path)
    assert run.returncode == 1 and "exists already" in run.stderr, run.stderr
    assert (tmp_path / "out" / "part.ply").read_bytes() == b"mine"
    mask = os.umask(0o027)
    try:
        run = _run_convert("part.kvx", "-o", "out", "--to", "ply", "--force", cwd=tmp_path)
    finally:
        os.umask(mask)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "out" / "part.ply").read_bytes() != b"mine"
    assert (tmp_path / "out" / "part.ply").stat().st_mode & 0o777 == 0o640
    assert not [p for p in (tmp_path / "out").iterdir() if p.name.startswith(".kvx-")]

    # Passwords never on the command line.
    run = _run_convert("part.kvx", "-o", "o2", "--password", "pw", cwd=tmp_path)
    assert run.returncode == 2 and "unrecognized arguments" in run.stderr
    kvx.write(tmp_path / "secret.kvx", [("s", points, tris)], password="pw")
    env = dict(os.environ, PW="pw")
    run = subprocess.run([sys.executable, "-m", "kvx", "convert", "secret.kvx", "-o", "o3",
                          "--password-env", "PW"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    # A file that fails in a worker (here: no password) is reported as what it is, and the
    # others are converted.
    run = _run_convert("secret.kvx", "part.kvx", "-o", "o5", "-j", "2", cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert "secret.kvx FAILED: WrongPassword" in run.stderr, run.stderr
    assert "1 converted, 1 failed" in run.stderr, run.stderr
    assert (tmp_path / "o5" / "part.stl").exists()

    # A password file's line is taken as the tool takes it (one newline, then one carriage
    # return off its end), byte for byte.
    kvx.write(tmp_path / "secret2.kvx", [("s", points, tris)], password=b"p\xe9\r")
    (tmp_path / "pw.txt").write_bytes(b"p\xe9\r\r\n")
    run = _run_convert("secret2.kvx", "-o", "o4", "--password-file", "pw.txt", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
