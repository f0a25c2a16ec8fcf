#!/bin/sh
# Installs everything the build, the tests and the demo need on a fresh Debian
# machine. Safe to run again: it does nothing when every package is present.
set -eu

# chromium renders the client's charts for the screenshot test and netpbm decodes the PNG;
# the package test finds the hosts it ends with ps (procps).
PACKAGES="cmake make g++-mingw-w64-i686 mingw-w64-tools libwine-dev wine wine32:i386 googletest chromium netpbm procps"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing
