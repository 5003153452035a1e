#!/usr/bin/env bash
# Registers Orvella with the desktop for this user: its launcher entry, its
# icon and the "plovrin" URL scheme (x-scheme-handler/plovrin). Safe to re-run.
# Usage: scripts/install-desktop.sh [path of the plovrin binary]
set -euo pipefail
cd "$(dirname "$0")/.."
binary="$(realpath "${1:-build/src/lib/plovrin}")"
id=com.kestrano.plovrin
data="${XDG_DATA_HOME:-$HOME/.local/share}"
config="${XDG_CONFIG_HOME:-$HOME/.config}"

mkdir -p "$data/applications" "$data/icons/hicolor/128x128/apps" "$config"
# The desktop entry's Exec quoting: the path in double quotes, with \ " ` $
# escaped, and every backslash doubled again as in any string value.
quoted=$(printf '%s' "$binary" | sed 's/[\\"`$]/\\&/g; s/\\/\\\\/g')
while IFS= read -r line; do
  printf '%s\n' "${line//@PLOVRIN_BINARY@/"\"$quoted\""}"
done <config/$id.desktop >"$data/applications/$id.desktop"
cp icons/128x128.png "$data/icons/hicolor/128x128/apps/$id.png"

# The scheme's default handler: xdg-mime when there is one, else the
# mimeapps.list that GLib and the desktops read.
if command -v xdg-mime >/dev/null; then
  xdg-mime default "$id.desktop" x-scheme-handler/plovrin
else
  list="$config/mimeapps.list"
  touch "$list"
  grep -v '^x-scheme-handler/plovrin=' "$list" >"$list.tmp" || true
  if grep -q '^\[Default Applications\]' "$list.tmp"; then
    sed -i "/^\[Default Applications\]/a x-scheme-handler/plovrin=$id.desktop" "$list.tmp"
  else
    printf '[Default Applications]\nx-scheme-handler/plovrin=%s\n' "$id.desktop" >>"$list.tmp"
  fi
  mv "$list.tmp" "$list"
fi
command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" || true
