#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing quorvane needs.
# Idempotent: packages already present are skipped, and nothing runs when all are.
# With the argument "ui", also what the dashboard's browser check needs (make ui-check): a
# headless Chromium and a font for its screenshot, a few hundred MB that `make test` does without.
set -euo pipefail

# dpkg-dev brings dpkg-shlibdeps, which lists the .deb's runtime dependencies (make package).
packages=(
  build-essential dpkg-dev cmake ninja-build g++ clang-14 clang-tidy-14 libclang-rt-14-dev ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libnghttp2-dev libssl-dev zlib1g-dev libbrotli-dev libzstd-dev
  libsimdjson-dev libfyaml-dev libicu-dev
  libcli11-dev libspdlog-dev libfmt-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the tests' own HTTP client (the binary does not link libcurl)
  libcurl4-openssl-dev
  curl nghttp2-client
  # for the package check (tests/package/check.sh), which runs it over the .deb
  lintian
  # for promtool, which the tests run over the /metrics output (the server itself is not started)
  prometheus
)
if [ "${1:-}" = ui ]; then
  packages+=(chromium fonts-dejavu-core nodejs)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
