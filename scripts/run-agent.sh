#!/usr/bin/env bash
# Fresh Debian 12: installs what is needed, builds ostreld alone (no tests,
# benchmarks or student app) into build/agent, and runs the agent.
# Arguments are passed to ostreld (default: --version).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh agent
if [ "$#" -eq 0 ]; then set -- --version; fi
exec build/agent/agent/ostreld "$@"
