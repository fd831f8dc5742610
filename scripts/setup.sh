#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# apt runs only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-16 libclang-rt-16-dev clang-format ccache
  # a linker several times faster than ld on the sanitizer build's large test programs
  mold
  # links the desktop program with its start-up functions placed together (mold cannot)
  lld
  # libraries
  libasio-dev libfmt-dev libspdlog-dev nlohmann-json3-dev libtomlplusplus-dev libssl-dev libre2-dev
  libsecret-1-dev libssh-dev libyaml-cpp-dev libcurl4-openssl-dev libidn2-dev
  # PuTTY .ppk keys of the newer format derive their key with Argon2
  libargon2-dev
  # the importers' XML reader
  libexpat1-dev
  # strict TLS's built-in roots are compiled in from its Mozilla bundle
  ca-certificates
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libfontconfig-dev libfreetype-dev libicu-dev brotli
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 diffutils libcpp-httplib-dev openssl
  xvfb xauth dbus dbus-x11 webkit2gtk-driver python3-fonttools fontconfig libxtst6 xdotool
  chromium nodejs
  # credential peers: a Secret Service, an SSH agent and its key tools
  gnome-keyring libsecret-tools openssh-client
  # puttygen makes the .ppk keys the key reader is tested with
  putty-tools
  # key material for the redaction tests
  openssl
  # SSH peers: OpenSSH's server and a scripted server for what sshd cannot be made to do
  openssh-server python3-paramiko
  # the file-transfer tests speak to OpenSSH's sftp-server directly
  openssh-sftp-server
  # the file-transfer benchmark adds a round trip with tc on a loopback of its own
  iproute2 util-linux
  # the age tool, to prove encrypted exports open with it
  age
  # the API and NetBox benchmarks time the same requests from curl
  curl
  # the agent's tool schemas are checked against the JSON Schema meta-schema
  python3-jsonschema
  # serial console peers: socat joins two pseudo-terminals as a cable
  socat
  # capture peers: tshark (with capinfos) and tcpdump read the same files as the capture library;
  # zlib decodes gzip-compressed captures
  tshark tcpdump zlib1g-dev
  # the terminal's built-in font, copied into the interface bundle by its build
  fonts-jetbrains-mono
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interface's build tools need Node.js 20.19 or later with npm; Debian 12's own
# nodejs is 18 and comes without npm, so say so here rather than halfway through a build.
node_ok=$(node -e 'const [a, b] = process.versions.node.split(".").map(Number); console.log(a > 20 || (a === 20 && b >= 19) ? 1 : 0)' 2>/dev/null || echo 0)
if [ "$node_ok" != 1 ] || ! command -v npm >/dev/null; then
  echo "setup: the interface's build needs Node.js 20.19 or later with npm (found: $(node --version 2>/dev/null || echo none)," \
    "npm $(command -v npm >/dev/null && echo present || echo missing)); install a newer Node.js package and run again" >&2
  exit 1
fi
