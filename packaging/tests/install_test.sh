#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR, checks that the service, the
# polkit rule, the autostart entry, the configuration and the programs land
# where a lab PC expects them, and has systemd check the unit when it can.
set -euo pipefail
build=$1 prefix=$2 sysconf=$3
dest=$(mktemp -d /tmp/i17-install.XXXXXX)
moved=$(mktemp -d /tmp/i17-moved.XXXXXX)
again=$(mktemp -d /tmp/i17-again.XXXXXX)
trap 'rm -rf "$dest" "$moved" "$again"' EXIT

DESTDIR="$dest" cmake --install "$build" >/dev/null
echo "installed:"
(cd "$dest" && find . -type f | sort)

status=0
expect() {
  if [[ ! -f "$dest$1" ]]; then
    echo "missing: $1"
    status=1
  fi
}
expect "$prefix/bin/ostreld"
expect "$prefix/lib/systemd/system/pelgra-ostrel.service"
expect "$prefix/share/polkit-1/rules.d/50-pelgra-lab.rules"
expect "$sysconf/xdg/autostart/pupilo.desktop"
expect "$sysconf/pelgra-lab/agent.toml"
if grep -q '^LAB_BUILD_STUDENT:BOOL=ON' "$build/CMakeCache.txt"; then expect "$prefix/bin/pupilo"; fi
[[ -x "$dest$prefix/bin/ostreld" ]] || { echo "ostreld is not executable"; status=1; }

unit="$dest$prefix/lib/systemd/system/pelgra-ostrel.service"
grep -qx "ExecStart=$prefix/bin/ostreld" "$unit" || { echo "ExecStart does not name $prefix/bin/ostreld"; status=1; }
grep -qx "KillSignal=SIGINT" "$unit" || { echo "the unit does not stop with SIGINT"; status=1; }

# The installed agent reads the installed configuration.
"$dest$prefix/bin/ostreld" --config "$dest$sysconf/pelgra-lab/agent.toml" --state-dir "$dest/state" \
  --version >/dev/null || { echo "ostreld does not run"; status=1; }

# Another prefix when installing is refused before any file is installed: the
# unit, made when configuring, would still start $prefix/bin/ostreld. So is an
# install of one folder's build alone.
said="Pelgra Lab installs only under the prefix /usr.*--prefix /usr/local is refused.*DESTDIR"
for part in "" agent apps/student packaging; do
  [[ -z "$part" || -f "$build/$part/cmake_install.cmake" ]] || continue
  what="--prefix /usr/local${part:+ of $part}"
  rm -rf "${moved:?}"/* 2>/dev/null || true
  if out=$(DESTDIR="$moved" cmake --install "$build/$part" --prefix /usr/local 2>&1); then
    echo "$what was not refused"; status=1
  elif ! tr -s ' \n' '  ' <<<"$out" | grep -q "$said"; then
    echo "$what failed without saying why:"; echo "$out"; status=1
  elif [[ -n "$(ls -A "$moved")" ]]; then
    echo "$what installed files before it was refused:"
    (cd "$moved" && find . -mindepth 1 | sort)
    status=1
  else
    echo "$what: refused"
  fi
done
# Naming the prefix it was configured with is no other place.
if ! out=$(DESTDIR="$again" cmake --install "$build" --prefix "$prefix" 2>&1); then
  echo "--prefix $prefix was refused:"; echo "$out"; status=1
elif [[ ! -x "$again$prefix/bin/ostreld" ]]; then
  echo "--prefix $prefix did not install ostreld"; status=1
fi

if command -v systemd-analyze >/dev/null; then
  # The unit as it would be, with ExecStart at the scratch copy of the program.
  check="$dest/check/pelgra-ostrel.service"
  mkdir -p "$dest/check"
  sed "s|^ExecStart=.*|ExecStart=$dest$prefix/bin/ostreld|" "$unit" > "$check"
  # verify exits 0 on directives it ignores, so any word from it is a fault.
  if out=$(systemd-analyze verify --man=no "$check" 2>&1) && [[ -z "$out" ]]; then
    echo "systemd-analyze verify: ok"
  elif grep -qiE 'bus|connect|not booted|Failed to (initialize|setup|set up) manager' <<<"$out"; then
    echo "systemd-analyze verify skipped: cannot run here: $out"
  else
    echo "systemd-analyze verify failed:"; echo "$out"; status=1
  fi
else
  echo "systemd-analyze verify skipped: systemd-analyze is not installed"
fi
exit $status
