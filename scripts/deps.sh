#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tarnhold needs.
# Idempotent: when everything is present it only checks and returns. Prints one line per step;
# apt's and npm's own output goes to a log that is shown only when a step fails.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl
  nlohmann-json3-dev libre2-dev libicu-dev libfmt-dev
  zlib1g-dev libarchive-dev libcurl4-openssl-dev tar xz-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux curl procps
  nginx-light wrk
  chromium chromium-headless-shell fonts-noto-cjk fonts-noto-color-emoji
  esbuild
  libturbojpeg0-dev libimage-exiftool-perl exiv2 imagemagick libheif-examples
  python3-msgpack
  dosfstools fusefat e2fsprogs exfatprogs exfat-fuse
  clang-14 libfuzzer-14-dev
  qpdf poppler-utils poppler-data python3-reportlab libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui fonts-dejavu-core
  eslint
  stress-ng
  python3-docx python3-cryptography
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev nftables iperf3
  libpng-dev libgif-dev ffmpeg libvips-tools
  ethtool
  libminiupnpc-dev libnatpmp-dev
  libsmbclient-dev
  libnice-dev libusrsctp-dev
)
# For tests only: a real UPnP IGD and NAT-PMP gateway, started by the port-mapping tests inside
# their own network namespaces and nowhere else (its service stays disabled); ripgrep, a
# reference of bench/search; netcat-openbsd, a TCP client that half-closes after its input
# (nc -N), for the forwarder's tests; Samba's smbd, smbclient and nss_wrapper (test accounts
# without touching the machine's users) for the network-folder tests, smbd inside namespaces only;
# desktop-file-utils, whose validator checks every autostart entry the service tests write;
# coturn, the TURN relay the WebRTC tests start inside their own namespaces (its service stays off);
# python3-aiortc, a second WebRTC offerer independent of Chromium (run with /usr/bin/python3);
# rsync, the reference of bench/mirror.
# python3-zeroconf, an mDNS browser independent of ours for the HomeKit advertising tests.
# unzip, which reads the diagnostics bundle in its tests, and zip, the reference of bench/diag.
# gpgv, which checks the signed checksum list of a yt-dlp download (the server runs it), and gpg,
# with which the social-tool tests make their own release key and signatures.
TEST_PKGS=(
  miniupnpd-nftables
  ripgrep
  netcat-openbsd
  samba smbclient libnss-wrapper
  desktop-file-utils
  coturn
  python3-aiortc
  rsync
  python3-zeroconf
  unzip zip
  gpgv gpg
)

top="$(cd "$(dirname "$0")/.." && pwd)"
LOG="${DEPS_LOG:-${TMPDIR:-/tmp}/tarnhold-deps.log}"
: >"$LOG"

# step TEXT CMD...: one line saying what runs; on failure the log follows and the script stops.
step() {
  local what="$1"
  shift
  echo "deps: $what"
  if ! "$@" >>"$LOG" 2>&1; then
    echo "deps: failed: $what (output of $LOG follows)" >&2
    cat "$LOG" >&2
    exit 1
  fi
}

echo "deps: checking $((${#PKGS[@]} + ${#TEST_PKGS[@]})) Debian packages"
missing=()
for p in "${PKGS[@]}" "${TEST_PKGS[@]}"; do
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
  step "updating the package lists" $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  echo "miniupnpd miniupnpd/start_daemon boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
  step "installing ${missing[*]}" env DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
  # The test-only gateway never runs as a service of this machine.
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now miniupnpd >/dev/null 2>&1 || true; fi
fi

# Page tooling (QR-code script, browser tests) lives in node_modules of the repo.
if [ -f "$top/package.json" ] && command -v npm >/dev/null 2>&1; then
  if [ ! -d "$top/node_modules" ] || [ "$top/package.json" -nt "$top/node_modules/.stamp" ]; then
    # Without install scripts: @libp2p/webrtc's node-datachannel would download a binary
    # (the browser page uses Chromium's own WebRTC); the QUIC binary comes as a package.
    step "installing the npm packages of package.json" \
      bash -c 'cd "$1" && npm install --no-audit --no-fund --silent --ignore-scripts && touch node_modules/.stamp' _ "$top"
  else
    echo "deps: npm packages are up to date"
  fi
  # The js-libp2p test peer's QUIC transport needs its native binary for this machine.
  [ "$(uname -m)" != x86_64 ] || [ -f "$top/node_modules/@chainsafe/libp2p-quic-linux-x64-gnu/package.json" ] ||
    { echo "deps: the QUIC binary of @chainsafe/libp2p-quic for linux-x64 is missing (npm install again)" >&2; exit 1; }
  # hap-nodejs, the reference bridge of bench/hap, is a dependency of that benchmark only.
  if [ ! -d "$top/bench/hap/node_modules" ] || [ "$top/bench/hap/package.json" -nt "$top/bench/hap/node_modules/.stamp" ]; then
    step "installing the npm packages of bench/hap" \
      bash -c 'cd "$1/bench/hap" && npm ci --no-audit --no-fund --silent && touch node_modules/.stamp' _ "$top"
  fi
  # The HomeKit test controller pulls a Bluetooth library; its IP client must load without one.
  step "loading hap-controller's IP client" bash -c 'cd "$1" && node -e "require(\"hap-controller\").HttpClient"' _ "$top"
fi
echo "deps: all present"
