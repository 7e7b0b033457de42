#!/usr/bin/env bash
# Installs everything the build and the simulated server need on a fresh Debian machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake g++-multilib
  libxml2-dev libssl-dev libxml2-dev:i386 libssl-dev:i386
  googletest libgtest-dev
  clang-tidy clang-format
  python3 util-linux mount procps coreutils bash sed gawk grep
  dos2unix libxml2-utils
)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: everything is installed"
fi
