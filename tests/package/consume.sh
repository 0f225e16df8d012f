#!/usr/bin/env bash
# Installs the build into a private prefix and builds and runs host programs against it: one
# that writes and reads a file, one that includes every installed header and calls what they
# declare, and the API guide's examples; through the CMake package (no standard of the host's
# own, C++20 and C++23) and through pkg-config (C++20 and C++23, which the host names: the .pc
# file names no standard).
set -euo pipefail
build=$1; source=$2; flags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
# Through the CMake package: with no standard of the host's own, and as C++20 and C++23 hosts.
for standard in "" 20 23; do
  dir="$work/consumer$standard"
  cmake -S "$source/tests/package/consumer" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
        -DCMAKE_CXX_FLAGS="$flags" -DKVX_CONSUMER_STANDARD="$standard" > /dev/null
  cmake --build "$dir" > /dev/null
  "$dir/consumer" "$work/cmake-host$standard.kvx"
  "$dir/headers" "$work/cmake-headers$standard.kvx"
done
# Through pkg-config, which names no standard: the host chooses C++20 or later.
pc=$(dirname "$(find "$work/prefix" -name kvx.pc | head -n 1)")
export PKG_CONFIG_PATH=$pc
if pkg-config --cflags kvx | grep -q -- '-std='; then
  echo "kvx.pc names a C++ standard: $(pkg-config --cflags kvx)" >&2
  exit 1
fi
for standard in c++20 c++23; do
  for program in main headers; do
    c++ -std=$standard $flags "$source/tests/package/consumer/$program.cpp" \
        $(pkg-config --cflags --libs kvx) -Wl,-rpath,"$(pkg-config --variable=libdir kvx)" \
        -o "$work/pc-$program-$standard"
    "$work/pc-$program-$standard" "$work/pc-$program-$standard.kvx"
  done
done
cp "$work/pc-main-c++23.kvx" "$work/pc-host.kvx"
# The API guide's examples, built against the install and run.
cmake -S "$source/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_CXX_FLAGS="$flags" > /dev/null
cmake --build "$work/examples" > /dev/null
"$work/examples/kvx_export_example" "$work/plate.kvx"
"$work/examples/kvx_import_example" "$work/plate.kvx" | grep -q "plate: 121 points, 200 triangles (200 coloured), 50 mm wide"
# The Python module goes where the interpreter imports from under the prefix (here a venv's
# site-packages), and imports without PYTHONPATH (not in sanitizer builds: the interpreter is
# not built with the sanitizers).
if [ -z "$flags" ] && [ -d "$build/python" ]; then
  /usr/bin/python3 -m venv --system-site-packages "$work/venv"
  cmake --install "$build" --prefix "$work/venv" > /dev/null
  (unset PYTHONPATH; cd "$work" && "$work/venv/bin/python3" -c \
    "import kvx, sys; assert kvx.__file__.startswith(sys.prefix), kvx.__file__; print(kvx.read('pc-host.kvx').meshes[0].name)") \
    | grep -qx triangle
fi
# The installed tool finds the installed library and reads what the host wrote.
"$work/prefix/bin/kvx" verify -q "$work/pc-host.kvx"
# The manual page and the bash completion are installed, and the completion offers the commands.
test -s "$work/prefix/share/man/man1/kvx.1"
man_text=$(MANWIDTH=100 man -l "$work/prefix/share/man/man1/kvx.1" 2>/dev/null || true)
[ -z "$man_text" ] || grep -q "read, write and inspect KVX project files" <<<"$man_text"
completion="$work/prefix/share/bash-completion/completions/kvx"
test -s "$completion"
bash -c "source '$completion'; COMP_WORDS=(kvx un); COMP_CWORD=1; _kvx; [ \"\${COMPREPLY[*]}\" = unpack ]"
