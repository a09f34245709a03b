#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Safe to run again: it only
# asks apt for packages that are missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libboost1.81-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libnghttp2-dev
  # tests
  googletest libgtest-dev curl python3 python3-websockets
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "==> Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
