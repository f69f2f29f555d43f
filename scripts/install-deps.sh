#!/usr/bin/env bash
# Installs every Debian package that building and testing need. Idempotent: when
# everything is already there it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-16
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libssl-dev libsodium-dev libfmt-dev
  rapidjson-dev libtomlplusplus-dev libldns-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libgtk-layer-shell-dev libdbus-1-dev
  libbrotli-dev libspng-dev libjpeg62-turbo-dev
  nodejs chromium
  python3 python3-spake2 python3-zeroconf
  xvfb xauth dbus dbus-x11 openbox x11-utils xdotool libx11-dev
  kwin-wayland xwayland imagemagick libayatana-appindicator3-1
  util-linux procps iproute2 nftables
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm ships with the nodejs package on some images and as its own package on others.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends npm
fi
