#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running Quellmail need.
# Runs as root, or through sudo for a normal user.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6network6 libqt6svg6 qt6-svg-dev qt6-l10n-tools
  libqt6sql6-sqlite
  libgl-dev libxkbcommon-dev
  libpcre2-dev
  qt6-qpa-plugins
  dovecot-pop3d openssl ca-certificates
  qtkeychain-qt6-dev libsecret-1-0 gnome-keyring dbus dbus-x11
  iproute2
  desktop-file-utils appstream-util dpkg-dev file man-db
  clang libclang-rt-14-dev clang-format-14 clang-tidy-14
  xvfb xauth
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # The dovecot package would start a system-wide server on ports 110/995; the tests start
  # their own unprivileged one, so keep the packaged service from starting at install.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
    as_root chmod 755 /usr/sbin/policy-rc.d
    trap 'as_root rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "${missing[@]}"
fi

# Dovecot refuses to serve mail as root. When the tests run as root (as in CI) the fixture
# runs the server as this unprivileged system user.
if [ "$(id -u)" -eq 0 ] && ! id quellmail-test >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin quellmail-test
fi
