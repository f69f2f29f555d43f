#!/usr/bin/env bash
# Configuring with an install place other than /usr fails at once, saying
# why: the agent and polkit would never find what it installs.
set -euo pipefail
cmake=$1 source=$2 generator=$3
scratch=$(mktemp -d /tmp/prefix-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

status=0
refused() {
  local name=$1; shift
  local out
  if out=$("$cmake" -S "$source" -B "$scratch/$name" -G "$generator" "$@" 2>&1); then
    echo "$name: configured with $*"
    status=1
  elif ! tr -s ' \n' '  ' <<<"$out" | grep -q "Pelgra Lab installs only under the prefix /usr"; then
    echo "$name: failed without saying why:"; echo "$out"
    status=1
  else
    echo "$name: refused"
  fi
}
refused usr-local -DCMAKE_INSTALL_PREFIX=/usr/local
refused home -DCMAKE_INSTALL_PREFIX="$scratch/root"
refused sbin -DCMAKE_INSTALL_BINDIR=sbin
refused usr-etc -DCMAKE_INSTALL_SYSCONFDIR=/usr/etc
refused datadir -DCMAKE_INSTALL_DATADIR=/opt/share
exit $status
