#!/usr/bin/env bash
# Fresh Debian 12: installs what is needed, checks the C++ layout, builds the
# normal and the sanitizer builds, runs clang-tidy on the release build's compile
# database, runs every test in both builds, the front end's lint, unit and browser
# tests, then runs each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== C++ layout"
scripts/format.sh --check

scripts/build.sh release
echo "== clang-tidy"
scripts/tidy.sh
scripts/build.sh sanitize

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for kind in release sanitize; do
  echo "== tests ($kind)"
  ctest --test-dir "build/$kind" --output-on-failure --parallel "$(nproc)"
done

echo "== front end tests"
apps/student/ui/run-tests.sh

scripts/fuzz.sh "${LAB_FUZZ_SECONDS:-20}"
