#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmarks need, only when missing.
set -e
pkgs="g++ cmake make pkg-config nlohmann-json3-dev libboost1.81-dev libfmt-dev googletest libgtest-dev libbenchmark-dev socat curl"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q $missing
