#!/usr/bin/env bash
# Installs everything kedo needs to build and test on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libyaml-dev libarchive-dev libssl-dev libcpp-httplib-dev
  nlohmann-json3-dev        # the test servers' JSON
  libboost1.81-dev          # Beast's HTTP/1.1 parser (headers only)
  openssl                   # the TLS tests make their certificates with it
  libgtest-dev libgmock-dev libbenchmark-dev
  bash zsh fish python3-consul jq hyperfine
  clang libclang-rt-14-dev  # the sanitizer and fuzz builds
  clang-format clang-tidy   # the format and tidy checks
  lld                       # links kedo with its start-up functions together
  dpkg-dev lintian man-db bash-completion  # the Debian package and its test
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
