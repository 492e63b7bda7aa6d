#!/bin/bash
# Checks that the Debian packages the build needs are present. As root it installs what is
# missing; otherwise it prints the one apt-get line that does.
set -e
pkgs=(g++-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user e2fsprogs cmake g++ make
      libgtest-dev zlib1g-dev libpng-dev libsdl2-dev libmpfr-dev libgmp-dev dpkg-dev gzip python3
      gdb-multiarch fdisk python3-pyte iproute2 tshark console-setup-linux console-data)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "deps: missing Debian packages; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
