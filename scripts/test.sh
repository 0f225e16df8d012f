#!/usr/bin/env bash
# Sets everything up, builds every target of the Debug preset (AddressSanitizer and
# UndefinedBehaviorSanitizer) and of the Release preset, and runs the whole test suite in each;
# then builds the library and its thread tests with ThreadSanitizer (the tsan preset) and runs
# those. Warnings are errors when CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
[ "${CI:-}" = "true" ] && export KVX_WERROR=ON
for preset in debug release tsan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j 2
  ctest --preset "$preset"
done
