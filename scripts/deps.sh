#!/usr/bin/env bash
# Installs what building, running and testing Orvella need on Debian 12:
# the Debian packages below (only those missing) and the interface's npm
# packages (npm ci, only when the lock file changed). Safe to re-run.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config python3
  # native libraries
  libwebkit2gtk-4.1-dev libgtk-3-dev libssh-dev libasio-dev nlohmann-json3-dev
  libsecret-1-dev libbrotli-dev libsoup-3.0-dev libsqlite3-dev libgtest-dev
  # tests: gcr's mock prompter answers the keyring's unlock prompt
  libgcr-3-dev
  # what the application runs; the fonts for Japanese (page, message dialogs,
  # desktop notifications), colour emoji and the symbols agents print
  tmux openssh-client fonts-noto-cjk fonts-noto-color-emoji fonts-symbola
  # tests: real sshd, keyring, display, web driver, window manager
  openssh-server gnome-keyring libsecret-tools dbus dbus-x11 xvfb xauth
  webkit2gtk-driver openbox xdotool wmctrl curl imagemagick xclip
  # tests: the login shells a server user may have
  zsh fish tcsh
  # benchmarks (bench/latency: the peer terminals and the key-to-pixel prober)
  wrk nginx-light brotli xterm stterm libx11-dev libxtst-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js 20 or later comes with the machine (Debian 12's own is too old).
if ! command -v node >/dev/null || [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "Node.js 20 or later is needed (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

# npm ci only when package-lock.json changed since the last install.
stamp=ui/node_modules/.plovrin-lock
if [ ! -f "$stamp" ] || ! cmp -s ui/package-lock.json "$stamp"; then
  (cd ui && npm ci --no-audit --no-fund)
  cp ui/package-lock.json "$stamp"
fi
