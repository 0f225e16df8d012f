#!/usr/bin/env bash
# Builds the Release preset and runs the mesh-codec benchmark (binary STL, meshoptimizer + zstd,
# Draco and MStlCompressor on a generated mesh and on assimp's test models).
# Installs the benchmark-only Debian packages when missing; idempotent, as root or with sudo.
# Extra arguments go to the benchmark, e.g. --benchmark_filter=Sphere; `scripts/bench.sh --sizes`
# prints instead the size table of the real meshes listed in bench/real_meshes.txt against Draco's
# best (its speeds 0 and 3) and meshoptimizer + zstd, with the geometric mean.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

packages=(libdraco-dev libassimp-dev assimp-testmodels libcgal-demo)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# CGAL's demo meshes (a real scan among them), unpacked once.
if [ ! -d build/bench-data/data/meshes ]; then
  mkdir -p build/bench-data
  tar -xzf /usr/share/doc/libcgal-dev/data.tar.gz -C build/bench-data data/meshes
fi
cmake --preset release
cmake --build --preset release -j 2 --target kvx_bench_mesh
if [ "${1:-}" = "--sizes" ]; then
  exec ./build/release/bench/kvx_bench_mesh --sizes bench/real_meshes.txt
fi
./build/release/bench/kvx_bench_mesh --benchmark_counters_tabular=true "$@"
