#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# when any is missing.
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config git
  libglib2.0-dev libcurl4-openssl-dev libpsl-dev publicsuffix nlohmann-json3-dev libwebkit2gtk-4.1-dev
  libcpp-httplib-dev libssl-dev openssl libpugixml-dev libsecret-1-dev libpng-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gnome-keyring dbus dbus-x11 libglib2.0-bin xvfb xauth ca-certificates
  clang libclang-rt-14-dev valgrind
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
