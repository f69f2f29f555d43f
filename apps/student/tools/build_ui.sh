#!/usr/bin/env bash
# Builds the web front end into <ui>/dist and copies it to <copy>, the folder this build
# embeds (each build folder keeps its own copy, so a later front-end build elsewhere
# cannot change what a finished build embedded). `npm ci` runs only when node_modules is
# missing or older than the lock file.
#   build_ui.sh <ui> <copy>
set -euo pipefail
ui="$1"
copy="$2"
cd "$ui"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build
rm -rf "$copy.tmp"
cp -R dist "$copy.tmp"
rm -rf "$copy"
mv "$copy.tmp" "$copy"
