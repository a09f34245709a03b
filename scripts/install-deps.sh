#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Safe to run again: it only
# asks apt for packages that are missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libboost1.81-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libnghttp2-dev
  # the server's allocator (hands memory back after a mass close)
  libjemalloc-dev
  # the reference backend
  libsqlite3-dev
  # the browser side: front-end libraries from the npm registry, generated tables
  nodejs npm
  # tests
  googletest libgtest-dev curl python3 python3-websockets chromium
  nghttp2-client python3-h2
  # the formatting check of the test command (scripts/check-format.sh)
  clang-format
  # the dev stack's front proxy (devstack/run.sh) and its tests: Debian 12's nginx has the proxy,
  # map and basic-auth modules built in (nginx-light only adds the echo module on top)
  nginx
  # emoji in the headless browser's screenshots
  fonts-noto-color-emoji
  # benchmarks (bench/): the HTTP load generators
  wrk
  # fuzzing (bench/fuzz.sh, fuzz/): clang with its libFuzzer and sanitizer runtimes, and the
  # symbolizer for readable reports
  clang libclang-rt-14-dev llvm-14
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# A machine that already has Node.js and npm from elsewhere keeps them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for package in "${missing[@]}"; do
    [[ "$package" == nodejs || "$package" == npm ]] || filtered+=("$package")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "==> Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The exact published builds pinned in web/package-lock.json; install scripts never run.
web="$(cd "$(dirname "$0")/../web" && pwd)"
if [[ ! -f "$web/node_modules/.package-lock.json" || "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]]; then
  echo "==> Installing front-end packages (npm ci in web/)"
  npm ci --prefix "$web" --ignore-scripts --no-audit --no-fund --loglevel=error
fi
