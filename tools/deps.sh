#!/bin/sh
# Installs the Debian packages that building, testing and the demo need,
# when any is missing. Needs root for apt-get; a non-root user who has them
# all is let through, one who lacks any is told what to install.
# Arguments name further packages a target needs (make fuzz: clang and its
# fuzzer runtime).
set -eu
# One package a line, so that branches adding packages merge cleanly.
packages="
cmake
make
g++
libgtest-dev
ripmime
libarchive-tools
libarchive-dev
libzstd-dev
liblz4-dev
tnef
poppler-utils
qpdf
python3-olefile
freecdb
tinycdb
util-linux
mandoc
time
shellcheck
genisoimage
7zip
arj
mscompress
python3
dosfstools
mtools
zip
zstd
xz-utils
exfatprogs
fdisk
openssl
$*"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing Debian packages:$missing (run as root, or apt-get install them)" >&2
  exit 1
fi
echo "deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
