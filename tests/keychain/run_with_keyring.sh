#!/usr/bin/env bash
# Runs a command against a Secret Service of its own: a private session bus with
# gnome-keyring-daemon on it, the login keyring unlocked with an empty password.
# Keyrings and sockets live in a temporary directory, never the user's. For the
# "no Secret Service" case a second, bare bus is started and its address put in
# PLOVRIN_BARE_BUS. Every process started here is stopped on the way out.
set -euo pipefail

# A session bus config that activates nothing, listening in directory $2.
bus_config() {
  cat >"$1" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}

if [ -z "${PLOVRIN_KEYRING_SESSION:-}" ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/plovrin-keyring-XXXXXX")
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/data" "$root/run" "$root/bare"
  chmod 700 "$root/run"
  export PLOVRIN_KEYRING_SESSION="$root" XDG_DATA_HOME="$root/data" XDG_RUNTIME_DIR="$root/run"
  # The session bus activates nothing: whatever is installed here (a
  # notification daemon, a keyring) starts only when this script starts it.
  bus_config "$root/session.conf" "$root/run"
  status=0
  dbus-run-session --config-file="$root/session.conf" -- "$0" "$@" || status=$?
  exit $status
fi

root="$PLOVRIN_KEYRING_SESSION"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

bus_config "$root/bare.conf" "$root/bare"
dbus-daemon --config-file="$root/bare.conf" --nofork --print-address=3 3>"$root/bare.addr" 2>/dev/null &
pids+=($!)

printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon takes its bus name a moment after the starter returns.
keyring_pid=
for _ in $(seq 200); do
  keyring_pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null |
    sed -E 's/^\(uint32 ([0-9]+),\)$/\1/') && [ -n "$keyring_pid" ] && break
  sleep 0.05
done
[ -n "$keyring_pid" ] || { echo "gnome-keyring-daemon did not start" >&2; exit 1; }
pids+=("$keyring_pid")

for _ in $(seq 100); do [ -s "$root/bare.addr" ] && break; sleep 0.05; done
PLOVRIN_BARE_BUS=$(head -n1 "$root/bare.addr")
export PLOVRIN_BARE_BUS

"$@"
