"""python3 -m kvx convert SRC... -o DIR: converts many files with a pool of processes."""

from __future__ import annotations

import argparse
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor, as_completed

from . import printable
from .convert import convert_file, target_for


def _password(args: argparse.Namespace, parser: argparse.ArgumentParser):
    """The password from --password-env or --password-file (never from the command line, where
    other users can read it), as the kvx tool takes it."""
    if args.password_env:
        value = os.environb.get(os.fsencode(args.password_env))
        if value is None:
            parser.error(f"the environment variable {printable(args.password_env)} is not set")
        password = value
    elif args.password_file:
        if os.path.isdir(args.password_file):
            parser.error(f"{printable(args.password_file)}: a folder, not a password file")
        with open(args.password_file, "rb") as f:
            password = f.readline()
        # The line's end, as the tool takes it: one newline, then one carriage return.
        password = password[:-1] if password.endswith(b"\n") else password
        password = password[:-1] if password.endswith(b"\r") else password
    else:
        return None
    if not password:
        parser.error("the password is empty")
    return password  # its bytes, as they are: no locale comes between


def _inode(path):
    """(device, inode) of the file at ``path``, or None where there is none."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def _convert(args: argparse.Namespace, password) -> int:
    sources = args.sources
    jobs = args.jobs or os.cpu_count() or 1
    failures = 0
    start = time.monotonic()
    with ProcessPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(convert_file, s, args.output, args.to, password=password,
                               force=args.force, grid=args.grid, file_unit=args.file_unit): s
                   for s in sources}
        for done, future in enumerate(as_completed(futures), 1):
            source = futures[future]
            try:
                written = future.result()
                status = f"-> {written}"
            except BaseException as e:  # reported per file (even an exit); the others go on
                if isinstance(e, KeyboardInterrupt):
                    raise
                failures += 1
                status = f"FAILED: {type(e).__name__}: {e}"
            # Paths and messages hold names from files: escaped for the terminal.
            print(f"[{done}/{len(sources)}] {printable(source)} {printable(status)}",
                  file=sys.stderr, flush=True)
    elapsed = time.monotonic() - start
    print(f"{len(sources) - failures} converted, {failures} failed, {elapsed:.1f} s, {jobs} processes",
          file=sys.stderr)
    return 1 if failures else 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m kvx", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    convert = commands.add_parser("convert", help="convert mesh files to KVX files and back",
                                  allow_abbrev=False)
    convert.add_argument("sources", nargs="+", metavar="SRC",
                         help="mesh files (STL, PLY, OBJ, OFF, ...) or KVX files")
    convert.add_argument("-o", "--output", required=True, metavar="DIR", help="target folder")
    convert.add_argument("--to", help="target format for KVX sources (default stl); other "
                                      "sources become KVX files")
    convert.add_argument("-j", "--jobs", type=int, default=0,
                         help="worker processes (default: one per core)")
    convert.add_argument("--grid", "--unit", default="1um", metavar="LENGTH",
                         help="grid step of mesh files packed: 1um (default), 10nm, 0.01mm, "
                              "... or a number in mesh-file units")
    convert.add_argument("--file-unit", default="mm", choices=["mm", "cm", "m", "in", "ft"],
                         help="unit of the mesh files packed (default mm); KVX files are "
                              "unpacked in the unit they record")
    convert.add_argument("--password-env", metavar="NAME",
                         help="read the password of the KVX files from this environment variable")
    convert.add_argument("--password-file", metavar="FILE",
                         help="read the password from the first line of FILE")
    convert.add_argument("-f", "--force", action="store_true",
                         help="replace existing target files (never a source)")
    args = parser.parse_args(argv)
    if args.jobs < 0:
        parser.error("--jobs must be positive")
    password = _password(args, parser)
    targets = [target_for(s, args.output, args.to) for s in args.sources]
    # Paths are compared as the system resolves them (links, "..", folders reached twice), and
    # existing files also by identity (hard links).
    seen = {}
    for source, target in zip(args.sources, targets):
        key = os.path.realpath(target)
        if key in seen:
            parser.error(f"two sources would write the same target {printable(str(target))}: "
                         f"{printable(seen[key])} and {printable(source)}")
        seen[key] = source
    sources = {os.path.realpath(s) for s in args.sources}
    inodes = {_inode(s) for s in args.sources} - {None}
    for target in targets:
        if os.path.realpath(target) in sources or _inode(target) in inodes:
            parser.error(f"{printable(str(target))} is a source and would be replaced by a "
                         "conversion")
    return _convert(args, password)


if __name__ == "__main__":
    sys.exit(main())
