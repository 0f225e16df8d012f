#!/usr/bin/env bash
# A concurrency stress under ThreadSanitizer: builds the library with the tsan preset (in its own
# build folder, build/tsan-stress, so that it never touches the preset's build/tsan) and the
# stress program fuzz/tsan_stress.cpp, then runs it for SECONDS seconds (default 120): four
# threads import damaged copies of the files of fuzz/corpus/fuzz_import, fuzz/corpus/fuzz_cli_read
# and of fresh seed files from this build's exporter (each thread with a generator seeded from
# SEED, default the time) while a fifth exports and reads back. A ThreadSanitizer report stops
# the program at once (halt_on_error) and fails the script, as does a broken import or export
# rule.
#
#   scripts/tsan_stress.sh [SECONDS] [SEED]
#
# Environment: TSAN_STRESS_JOBS=N builds with N jobs (default 2); TSAN_OPTIONS is added to the
# options the script sets.
set -euo pipefail
cd "$(dirname "$0")/.."

main() {
  seconds="${1:-120}"
  seed="${2:-$(date +%s)}"
  build=build/tsan-stress

  cmake --preset tsan -B "$build" -DKVX_BUILD_FUZZ=ON -DKVX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${TSAN_STRESS_JOBS:-2}" --target kvx_tsan_stress kvx_fuzz_seeds

  # The library's temporary files and the stress program's own go to a folder of this run.
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/kvx-tsan-stress.XXXXXX")"
  trap 'rm -rf "$scratch"' EXIT INT TERM
  export TMPDIR="$scratch"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  # Sound files (the corpora hold mostly damaged ones), so that meshes are decoded on every
  # thread at once.
  mkdir "$scratch/seeds"
  "$build/fuzz/kvx_fuzz_seeds" "$scratch/seeds" >/dev/null
  echo "tsan_stress: $seconds s, seed $seed"
  "$build/fuzz/kvx_tsan_stress" "$seconds" "$seed" fuzz/corpus/fuzz_import \
    fuzz/corpus/fuzz_cli_read "$scratch/seeds"
}

main "$@"
