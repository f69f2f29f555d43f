#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the top) over our C++ sources, using the release
# build's compile database. Builds nothing: run scripts/build.sh release first, since
# some sources include files generated during the build.
#   scripts/tidy.sh                  every source
#   scripts/tidy.sh agent/src/hub    only sources whose path matches one of the regexes
# Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

db="build/release/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "$db is missing: run scripts/build.sh release first" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Generated sources under build/ are not ours; fuzz targets are built by clang with
# libFuzzer flags of their own.
/usr/bin/python3 - "$db" "$work/compile_commands.json" "$PWD" <<'PY'
import json, sys
src, dst, top = sys.argv[1], sys.argv[2], sys.argv[3].rstrip("/") + "/"
kept = [e for e in json.load(open(src))
        if e["file"].startswith(top)
        and not e["file"].startswith(top + "build/")
        and "/fuzz/" not in e["file"][len(top):]]
json.dump(kept, open(dst, "w"))
PY

jobs="${LAB_TIDY_JOBS:-$(nproc)}"
run-clang-tidy-16 -clang-tidy-binary /usr/bin/clang-tidy-16 -p "$work" -j "$jobs" -quiet "$@" \
  > "$work/out" 2>&1 || status=$?
# clang-tidy prints "N warnings generated" for every file; only findings matter.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Running clang-tidy|^clang-tidy-16 .* -p=|^/usr/bin/clang-tidy-16 ' \
  "$work/out" || true
exit "${status:-0}"
