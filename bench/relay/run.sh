#!/usr/bin/env bash
# Load benchmark of plovrin-relay's notifyHook against nginx answering a fixed
# 200, both on loopback and driven by the same wrk run settings; then checks
# that every accepted post was stored and times post-to-stream delivery.
# See README.md. Usage: bench/relay/run.sh [path/to/plovrin-relay]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
relay_bin="${1:-${RELAY_BIN:-$root/build/relay/plovrin-relay}}"
duration="${DURATION:-30}"      # seconds of load per server
connections="${CONNECTIONS:-50}"
threads="${THREADS:-2}"
rounds="${ROUNDS:-500}"         # sequential posts timed for stream delivery
floor_duration="${FLOOR_DURATION:-10}"  # seconds on the relay's 404 route
soak_posts="${SOAK_POSTS:-20000}"  # snippet posts of the descriptor soak
soak_limit="${SOAK_FD_LIMIT:-256}" # the soak relay's open-file limit

for tool in wrk nginx curl python3 c++; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$relay_bin" ] || { echo "no relay binary at $relay_bin (build it first)" >&2; exit 1; }

tmp="$(mktemp -d /tmp/relay-bench.XXXXXX)"
nginx_pid="" relay_pid="" soak_pid=""
cleanup() {
  [ -n "$soak_pid" ] && kill "$soak_pid" 2>/dev/null && wait "$soak_pid" 2>/dev/null
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_for_port() {  # bounded: 10 s
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2; exit 1
}
# json_field PATH: prints the field at PATH (a.b.c) of the JSON on stdin.
json_field() {
  python3 -c 'import json, sys
d = json.load(sys.stdin)
for k in sys.argv[1].split("."): d = d[k]
print(d)' "$1"
}
result_field() { sed -n "s/.*RESULT.* $2=\([0-9.]*\).*/\1/p" "$1"; }

# --- nginx: one worker, as the relay serves from one event-loop thread ---
nginx_port="$(free_port)"
mkdir -p "$tmp/nginx"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  # One request a connection, as the relay answers (and as the hook's curl posts).
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"ok":true,"id":"fixed"}'; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
nginx_pid=$!
wait_for_port "$nginx_port"

# --- the relay, with the per-token limit lifted for the load run ---
"$relay_bin" --port 0 --data-dir "$tmp/data" --rate-limit 1000000000 \
  --events-per-user 1000000000 --hook-socket none > "$tmp/relay.out" &
relay_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$tmp/relay.out" && break; sleep 0.1; done
relay_url="$(sed -n 's/^listening on //p' "$tmp/relay.out")"
[ -n "$relay_url" ] || { echo "relay did not start" >&2; exit 1; }
relay_port="${relay_url##*:}"

sign_in() { curl -sS -X POST "$relay_url/auth/anonymous"; }
issue() {
  curl -sS -X POST "$relay_url/functions/issueHookToken" -H "Authorization: Bearer $1" \
    -H 'Content-Type: application/json' --data-binary '{"data":{}}' | json_field result.token
}
user="$(sign_in)"
uid="$(json_field uid <<<"$user")"
token="$(issue "$(json_field idToken <<<"$user")")"

echo "== nginx (fixed 200), ${duration}s, $connections connections"
HOOK_TOKEN="$token" wrk -t"$threads" -c"$connections" -d"${duration}s" --latency -s "$here/post.lua" \
  "http://127.0.0.1:$nginx_port/notifyHook" | tee "$tmp/nginx.txt"
echo "== plovrin-relay notifyHook, ${duration}s, $connections connections"
HOOK_TOKEN="$token" wrk -t"$threads" -c"$connections" -d"${duration}s" --latency -s "$here/post.lua" \
  "$relay_url/notifyHook" | tee "$tmp/relay.txt"

echo "== plovrin-relay unknown route (libsoup's own cost, for reference), ${floor_duration}s"
HOOK_TOKEN="$token" wrk -t"$threads" -c"$connections" -d"${floor_duration}s" -s "$here/post.lua" \
  "$relay_url/no-such-route" | tee "$tmp/floor.txt"

# --- post-to-stream delivery, for a user whose snapshots hold 50 events ---
c++ -O2 -std=c++20 -o "$tmp/stream_latency" "$here/stream_latency.cpp"
reader="$(sign_in)"
reader_id="$(json_field idToken <<<"$reader")"
reader_token="$(issue "$reader_id")"
for _ in $(seq 50); do
  curl -sS -o /dev/null -X POST "$relay_url/notifyHook" -H "Authorization: Bearer $reader_token" \
    -H 'Content-Type: application/json' --data-binary '{"hook_event_name":"Stop","session_id":"fill"}'
done
"$tmp/stream_latency" "$relay_port" "$reader_id" "$reader_token" "$rounds" | tee "$tmp/latency.txt"

# Stop the relay cleanly, then count what it stored for the load user.
kill "$relay_pid"; wait "$relay_pid" || true; relay_pid=""
stored="$(python3 -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(db.execute("SELECT count(*) FROM events WHERE uid = ?", (sys.argv[2],)).fetchone()[0])' \
  "$tmp/data/relay.db" "$uid")"

# --- descriptor soak: the snippet's own curl line, one fresh connection per
# post (read the answer, close), from $connections clients at once, against a
# relay with a low open-file limit ---
descriptors() { ls "/proc/$1/fd" | wc -l; }
(ulimit -n "$soak_limit"; exec "$relay_bin" --port 0 --data-dir "$tmp/soak" --rate-limit 1000000000 \
  --events-per-user 1000000000 --hook-socket none \
  > "$tmp/soak.out" 2> "$tmp/soak.err") &
soak_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$tmp/soak.out" && break; sleep 0.1; done
soak_url="$(sed -n 's/^listening on //p' "$tmp/soak.out")"
[ -n "$soak_url" ] || { echo "soak relay did not start" >&2; exit 1; }
relay_url_saved="$relay_url"; relay_url="$soak_url"
soak_user="$(sign_in)"
soak_uid="$(json_field uid <<<"$soak_user")"
soak_token="$(issue "$(json_field idToken <<<"$soak_user")")"
relay_url="$relay_url_saved"
fd_before="$(descriptors "$soak_pid")"
echo "== descriptor soak: $soak_posts snippet posts, $connections at once, open-file limit $soak_limit"
( while kill -0 "$soak_pid" 2>/dev/null; do descriptors "$soak_pid"; sleep 0.1; done ) > "$tmp/soak.fds" &
sampler_pid=$!
export SOAK_CMD="curl -sS -X POST '$soak_url/notifyHook' -H 'Authorization: Bearer $soak_token' -H 'Content-Type: application/json' --data-binary @-"
seq "$soak_posts" | xargs -P "$connections" -n 100 sh -c \
  'for n; do printf "{\"hook_event_name\":\"Stop\",\"n\":%s}" "$n" | eval "$SOAK_CMD"; echo; done' _ \
  > "$tmp/soak.answers" 2> "$tmp/soak.curl-errors" || true
sleep 1
fd_after="$(descriptors "$soak_pid")"
kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null || true
fd_most="$(sort -n "$tmp/soak.fds" | tail -1)"
soak_answered="$(grep -o '"ok":true' "$tmp/soak.answers" | wc -l)"
kill "$soak_pid"; wait "$soak_pid" 2>/dev/null || true; soak_pid=""
soak_stored="$(python3 -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(db.execute("SELECT count(*) FROM events WHERE uid = ?", (sys.argv[2],)).fetchone()[0])' \
  "$tmp/soak/relay.db" "$soak_uid")"

nginx_rps="$(result_field "$tmp/nginx.txt" rps)"
nginx_p99="$(result_field "$tmp/nginx.txt" p99_us)"
relay_p99="$(result_field "$tmp/relay.txt" p99_us)"
relay_rps="$(result_field "$tmp/relay.txt" rps)"
floor_rps="$(result_field "$tmp/floor.txt" rps)"
relay_ok="$(result_field "$tmp/relay.txt" ok)"
relay_other="$(result_field "$tmp/relay.txt" other)"
post_median="$(result_field "$tmp/latency.txt" post_median_us)"
delivery_median="$(result_field "$tmp/latency.txt" delivery_median_us)"

echo "== results"
awk -v nr="$nginx_rps" -v rr="$relay_rps" -v fr="$floor_rps" -v ok="$relay_ok" -v other="$relay_other" \
    -v stored="$stored" -v pm="$post_median" -v dm="$delivery_median" \
    -v np99="$nginx_p99" -v rp99="$relay_p99" -v fb="$fd_before" -v fa="$fd_after" -v fm="$fd_most" \
    -v sp="$soak_posts" -v sa="$soak_answered" -v ss="$soak_stored" -v conns="$connections" 'BEGIN {
  lost = ok - stored; if (lost < 0) lost = 0
  printf "throughput: relay %.0f req/s, nginx %.0f req/s, ratio %.3f (target >= 0.25)\n", rr, nr, rr / nr
  printf "  (the relay answering 404 without any work: %.0f req/s, ratio %.3f)\n", fr, fr / nr
  printf "events: %d posts answered 200, %d refused, %d stored, %d lost (target 0)\n", ok, other, stored, lost
  printf "stream: post round trip median %.1f us, post-to-snapshot median %.1f us, ratio %.2f (target <= 2)\n", pm, dm, dm / pm
  printf "latency at %d clients: relay p99 %.2f ms, nginx p99 %.2f ms, ratio %.2f (for reference)\n", conns, rp99 / 1000, np99 / 1000, rp99 / np99
  printf "soak: descriptors %d before, %d at most, %d after %d posts, ratio after/before %.2f (target 1.00)\n", fb, fm, fa, sp, fa / fb
  printf "soak: %d of %d posts answered, %d stored (target: all)\n", sa, sp, ss
  pass = (rr / nr >= 0.25) && lost == 0 && other == 0 && (dm / pm <= 2) && fa <= fb && sa == sp && ss == sp
  print (pass ? "PASS" : "FAIL")
  exit (pass ? 0 : 1)
}'
