#!/usr/bin/env bash
# Configures and builds one build type into build/<dir>.
#   scripts/build.sh release    -> build/release   (RelWithDebInfo)
#   scripts/build.sh sanitize   -> build/sanitize  (ASan + UBSan)
#   scripts/build.sh fuzz       -> build/fuzz      (clang, protocol fuzz targets only)
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-release}"
case "$kind" in
  release)  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) args=(-DCMAKE_BUILD_TYPE=Sanitize -DLAB_BUILD_BENCH=OFF) ;;
  fuzz)     args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAB_FUZZ=ON
                  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14) ;;
  *) echo "usage: $0 release|sanitize|fuzz" >&2; exit 2 ;;
esac

cmake -S . -B "build/$kind" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$kind" --parallel "$(nproc)"
