#!/bin/sh
# Installs the Debian packages the build, tests, demo and benchmarks need, or the ones named
# as arguments (a target's own); skips what is present.
set -eu
packages="${*:-build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev
libbenchmark-dev libdsk4-dev libdsk-utils mtools dosfstools fusefat libcli11-dev clang
libclang-rt-14-dev clang-format ncompress dar zip unzip faketime time attr python3 openssl
man-db groff-base}"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages:$missing (run as root, or install them)" >&2
  exit 1
fi
echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
