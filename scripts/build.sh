#!/usr/bin/env bash
# Configures and builds one build type into build/<dir>.
#   scripts/build.sh release    -> build/release   (RelWithDebInfo)
#   scripts/build.sh sanitize   -> build/sanitize  (ASan + UBSan)
#   scripts/build.sh fuzz       -> build/fuzz      (clang, protocol fuzz targets only)
#   scripts/build.sh agent      -> build/agent     (RelWithDebInfo, ostreld alone: what
#                                                   scripts/run-agent.sh runs)
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-release}"
targets=()
case "$kind" in
  release)  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  agent)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAB_BUILD_BENCH=OFF -DLAB_BUILD_STUDENT=OFF)
            targets=(--target ostreld) ;;
  sanitize) args=(-DCMAKE_BUILD_TYPE=Sanitize -DLAB_BUILD_BENCH=OFF) ;;
  fuzz)     args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAB_FUZZ=ON
                  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14) ;;
  *) echo "usage: $0 release|sanitize|fuzz|agent" >&2; exit 2 ;;
esac

cmake -S . -B "build/$kind" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$kind" --parallel "$(nproc)" "${targets[@]}"
