#!/usr/bin/env bash
# The front end's tests: unit tests (Vitest), then the browser run over the built page.
# Installs the pinned packages only when node_modules is missing or older than the lock.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

npm run lint
npm test
npm run e2e
