#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tarnhold needs.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl
  nlohmann-json3-dev libre2-dev libicu-dev libfmt-dev
  zlib1g-dev libarchive-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux curl procps
  nginx-light wrk
  chromium fonts-noto-cjk
  esbuild
  libturbojpeg0-dev libimage-exiftool-perl exiv2 imagemagick libheif-examples
  python3-msgpack
  dosfstools fusefat
  clang-14 libfuzzer-14-dev
  libturbojpeg0-dev libpng-dev libgif-dev libheif-examples ffmpeg libvips-tools
  qpdf poppler-utils python3-reportlab libreoffice-writer-nogui fonts-dejavu-core
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm (page tooling): a machine may already carry a Node.js build that bundles
# its own npm, which Debian's npm package would conflict with; install only what is absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page tooling (QR-code script, browser tests) lives in node_modules of the repo.
if [ -f "$(dirname "$0")/../package.json" ] && command -v npm >/dev/null 2>&1; then
  top="$(cd "$(dirname "$0")/.." && pwd)"
  if [ ! -d "$top/node_modules" ] || [ "$top/package.json" -nt "$top/node_modules/.stamp" ]; then
    (cd "$top" && npm install --no-audit --no-fund --silent && touch node_modules/.stamp)
  fi
fi
