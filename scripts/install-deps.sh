#!/usr/bin/env bash
# The one list of Debian packages that building, testing and benchmarking need.
# Idempotent: packages already present are skipped, apt is only touched when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache
  # libraries
  libcli11-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
  libpcre3-dev libarchive-dev zlib1g-dev libdeflate-dev libbz2-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
  libcrypto++-dev libprotobuf-dev protobuf-compiler
  libmsgpack-cxx-dev libboost-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # programs the tests and benchmarks drive
  util-linux mount e2fsprogs procps iproute2 time coreutils tar gzip bzip2 zip unzip perl
  openssl tinyproxy tcpdump python3 python3-ecdsa python3-cryptography python3-botocore
  hyperfine curl pigz jq wrk nginx
  # the package and its install test
  debootstrap lintian systemd
  # the command report rendered offline; the node exporter reading the metering file
  chromium prometheus-node-exporter apache2-utils
)
# npm comes with Debian's nodejs split out, or bundled inside another nodejs build: ask only for what is missing.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# tinyproxy's package starts a system instance; the tests run their own on loopback.
if command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now tinyproxy >/dev/null 2>&1 || true
  # Likewise the node exporter's system instance: the tests start their own on loopback.
  $SUDO systemctl disable --now prometheus-node-exporter >/dev/null 2>&1 || true
fi
echo "install-deps: done"
