#!/usr/bin/env bash
# Lays out our C++ sources with clang-format (.clang-format at the top).
#   scripts/format.sh          rewrites every file in place
#   scripts/format.sh --check  changes nothing; lists what is not laid out and fails
set -euo pipefail
cd "$(dirname "$0")/.."

# Pinned: another version lays out some lines differently.
format=/usr/bin/clang-format-14
if [ ! -x "$format" ]; then
  echo "$format is missing: run scripts/install-deps.sh" >&2
  exit 2
fi

mapfile -d '' files < <(find protocol common agent apps \
  -name node_modules -prune -o \
  -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)

case "${1:-}" in
  --check)
    if ! "$format" --dry-run --Werror "${files[@]}"; then
      echo "Not laid out as .clang-format says: run scripts/format.sh" >&2
      exit 1
    fi
    ;;
  "")
    "$format" -i "${files[@]}"
    ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac
