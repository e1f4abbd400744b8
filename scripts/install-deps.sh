#!/usr/bin/env bash
# Installs the Debian 12 packages that Quellmail needs, by what it is for. Runs as root, or
# through sudo for a normal user. The package manager's own output goes into a log file (shown
# when a step fails); the terminal gets one line per step.
#
# Usage: scripts/install-deps.sh [build | demo | test]
#   build  the libraries the programs run with and what builds them (scripts/run.sh)
#   demo   build, and Dovecot's POP3 server and OpenSSL for the demo mailbox (scripts/demo.sh)
#   test   demo, and the test and check tools: clang, clang-format, clang-tidy, the Secret
#          Service, the desktop-file and AppStream validators, dpkg-dev, man (scripts/test.sh)
# QUELL_DEPS_LOG names the log file (default: build/install-deps.log in the source folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
group=${1:-test}

# What the programs load at run time.
runtime=(
  libqt6network6 libqt6svg6 libqt6sql6-sqlite qt6-qpa-plugins ca-certificates libsecret-1-0
)
# What builds them (and the test programs the demo's server comes from).
build=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-l10n-tools qtkeychain-qt6-dev
  libgl-dev libxkbcommon-dev libpcre2-dev
)
# The demo mailbox: a private Dovecot with a generated certificate.
demo=(dovecot-pop3d openssl)
# The tests and checks: a real Secret Service on a private bus, network namespaces, the
# package and desktop-file checks, the sanitizer and fuzz builds, layout and clang-tidy.
test=(
  gnome-keyring dbus dbus-x11
  iproute2
  desktop-file-utils appstream-util appstream dpkg-dev file man-db
  clang libclang-rt-14-dev clang-format-14 clang-tidy-14
)

case "$group" in
  build) packages=("${runtime[@]}" "${build[@]}") ;;
  demo) packages=("${runtime[@]}" "${build[@]}" "${demo[@]}") ;;
  test) packages=("${runtime[@]}" "${build[@]}" "${demo[@]}" "${test[@]}") ;;
  *) echo "usage: $0 [build | demo | test]" >&2; exit 2 ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

log=${QUELL_DEPS_LOG:-$root/build/install-deps.log}
mkdir -p "$(dirname "$log")"
# step TEXT COMMAND...: one line on the terminal, the command's output in the log; on a
# failure the log is shown.
step() {
  local text=$1
  shift
  printf 'install-deps: %s ... ' "$text"
  printf '\n== %s: %s\n' "$(date '+%F %T')" "$*" >>"$log"
  if "$@" >>"$log" 2>&1 </dev/null; then
    echo done
  else
    local rc=$?
    echo "failed (exit $rc); the log, $log:"
    cat "$log" >&2
    exit "$rc"
  fi
}

# Installed, also while another apt run has its triggers pending (it, iW).
installed=$(dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null |
  awk '$2 ~ /^i[itW]$/ { sub(/:.*/, "", $1); print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx -- "$p" <<<"$installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  : >"$log"
  echo "install-deps: ${#missing[@]} of the ${#packages[@]} packages for \"$group\" are missing;" \
    "apt's output goes to $log"
  step "reading the package lists" as_root env DEBIAN_FRONTEND=noninteractive apt-get update
  # The dovecot package would start a system-wide server on ports 110/995; the tests start
  # their own unprivileged one, so keep the packaged service from starting at install.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
    as_root chmod 755 /usr/sbin/policy-rc.d
    trap 'as_root rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  step "installing ${missing[*]:0:3}$([ ${#missing[@]} -le 3 ] || echo " and the rest") with their dependencies" \
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "${missing[@]}"
fi

# Dovecot refuses to serve mail as root. When the tests or the demo run as root (as in CI)
# the fixture runs the server as this unprivileged system user.
if [ "$group" != build ] && [ "$(id -u)" -eq 0 ] && ! id quellmail-test >/dev/null 2>&1; then
  step "adding the system user quellmail-test for the test server" \
    useradd --system --no-create-home --shell /usr/sbin/nologin quellmail-test
fi
