#!/usr/bin/env bash
# Upload benchmark: push_model of a large file through the real connector to the local APS
# service, against the same work done by standard tools in the same run: curl sending the same
# parts with PUT in sequence while `cp` copies the file into the cache beside it, then the
# completion; and the connector's peak resident memory during the push.
#
#   bench/upload.sh [SIZE_MIB]        (default 1024; runs itself under scripts/with-test-services)
#
# Environment: BENCH_BUILD_DIR (default build/bench-upload, configured Release and built here),
# BENCH_RUNS (default 3; the best run of each side is compared).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ -z "${FERNTIDE_TEST_BUS:-}" ]; then
  exec scripts/with-test-services "$0" "$@"
fi

size_mib=${1:-1024}
runs=${BENCH_RUNS:-3}
build=${BENCH_BUILD_DIR:-$root/build/bench-upload}
part=5242880

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNTIDE_BUILD_TESTS=OFF \
    >/dev/null
fi
cmake --build "$build" -j2 --target ferntide-autodesk-connector aps-emulator >/dev/null

# BENCH_TMPDIR: where the file, the service's store and the connector's cache go. On a tmpfs
# (/dev/shm) the disk's write-back, which the service's part files and assembled object drive,
# leaves the comparison; on a disk both sides carry it.
work=$(mktemp -d -p "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}")
emulator_pid=""
cleanup() {
  if [ -n "${connector_pid:-}" ]; then kill "$connector_pid" 2>/dev/null || true; fi
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- the local APS service -------------------------------------------------------------------
mkfifo "$work/emulator.out"
"$build/aps-emulator" --port 0 --data "$work/emulator" \
  --seed tools/aps-emulator/sample-seed.json >"$work/emulator.out" 2>"$work/emulator.err" &
emulator_pid=$!
read -r origin <"$work/emulator.out"
admin() { curl -sS -X "$1" "$origin/__admin/$2" -H 'Content-Type: application/json' ${3:+-d "$3"}; }
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

state=$(admin GET state)
item_id=$(json "[i['id'] for i in d['items'] if i['display_name']=='Tower Structure.ifc'][0]" <<<"$state")
project_id=$(json "[i['project_id'] for i in d['items'] if i['id']=='$item_id'][0]" <<<"$state")
folder_id=$(json "[i['folder_id'] for i in d['items'] if i['id']=='$item_id'][0]" <<<"$state")
hub_id=$(json "[p['hub_id'] for p in d['projects'] if p['id']=='$project_id'][0]" <<<"$state")

# --- the file, and the same bytes cut into parts for curl ------------------------------------
file="$work/big model.ifc"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
mkdir "$work/parts"
split -a 4 -d -b "$part" "$file" "$work/parts/p"
parts=( "$work"/parts/p* )

# --- the connector, signed in through the emulator's sign-in page ----------------------------
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export APS_CLIENT_ID=bench-upload-client APS_API_ORIGIN="$origin"
export BROWSER="$root/tests/support/follow-redirect-browser"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$XDG_CONFIG_HOME/ferntide-autodesk"
printf '{\n  "callback_port": %s\n}\n' "$port" >"$XDG_CONFIG_HOME/ferntide-autodesk/settings.json"

coproc CONNECTOR { exec "$build/ferntide-autodesk-connector" 2>"$work/connector.err"; }
connector_pid=$CONNECTOR_PID
request_id=0
# Sends one request; leaves the response line in $response and the seconds taken in $elapsed.
call() {
  request_id=$((request_id + 1))
  local end
  call_start=$(date +%s.%N)
  printf '{"jsonrpc":"2.0","id":%d,"method":"%s","params":%s}\n' "$request_id" "$1" "$2" \
    >&"${CONNECTOR[1]}"
  IFS= read -r response <&"${CONNECTOR[0]}"
  end=$(date +%s.%N)
  elapsed=$(echo "$end - $call_start" | bc -l)
  if [[ "$response" == *'"error"'* ]]; then
    echo "$1 failed: $response" >&2
    exit 1
  fi
}
push_params() {
  python3 -c 'import json,sys; print(json.dumps({"path": sys.argv[1], "source": {"connector": "autodesk", "hub_id": sys.argv[2], "project_id": sys.argv[3], "item_id": sys.argv[4]}}))' \
    "$1" "$hub_id" "$project_id" "$item_id"
}

# A small push first: it signs in, so the timed pushes need no browser.
echo "warm-up" >"$work/warm-up.ifc"
call push_model "$(push_params "$work/warm-up.ifc")"

# --- the anchor: curl PUTs the same parts in sequence on one connection while cp copies the
# file into the cache (the two jobs of a push), then the completion ---------------------------
token=$(admin POST tokens '{"client_id":"bench-upload-client"}' | json "d['access_token']")
auth="Authorization: Bearer $token"
curl_upload() {
  local storage object_id bucket object key="" first=1 args=()
  storage=$(curl -sS -X POST "$origin/data/v1/projects/$project_id/storage" -H "$auth" \
    -H 'Content-Type: application/vnd.api+json' \
    -d "{\"jsonapi\":{\"version\":\"1.0\"},\"data\":{\"type\":\"objects\",\"attributes\":{\"name\":\"curl.ifc\"},\"relationships\":{\"target\":{\"data\":{\"type\":\"folders\",\"id\":\"$folder_id\"}}}}}")
  object_id=$(json "d['data']['id']" <<<"$storage")
  bucket=${object_id#urn:adsk.objects:os.object:}
  object=${bucket#*/}
  bucket=${bucket%%/*}
  local base="$origin/oss/v2/buckets/$bucket/objects/$object/signeds3upload"
  # The URLs are fetched before the clock starts: only the transfer is compared.
  while [ "$first" -le "${#parts[@]}" ]; do
    local count=$(( ${#parts[@]} - first + 1 ))
    [ "$count" -gt 25 ] && count=25
    local answer
    answer=$(curl -sS -H "$auth" \
      "$base?minutesExpiration=60&firstPart=$first&parts=$count${key:+&uploadKey=$key}")
    [ -z "$key" ] && key=$(json "d['uploadKey']" <<<"$answer")
    local i=0
    while IFS= read -r url; do
      args+=( -T "${parts[$((first - 1 + i))]}" "$url" )
      i=$((i + 1))
    done < <(json "'\n'.join(d['urls'])" <<<"$answer")
    first=$((first + count))
  done
  local start end copy="$XDG_CACHE_HOME/ferntide-autodesk/anchor-copy.ifc"
  mkdir -p "${copy%/*}"
  start=$(date +%s.%N)
  ( cp "$file" "$copy" && echo "$(date +%s.%N) - $start" | bc -l >"$work/cp-seconds" ) &
  local copier=$!
  curl -sS -f -o /dev/null -H 'Content-Type: application/octet-stream' "${args[@]}"
  curl_parts=$(echo "$(date +%s.%N) - $start" | bc -l)
  wait "$copier"
  cp_seconds=$(cat "$work/cp-seconds")
  rm -f "$copy"
  curl -sS -f -o /dev/null -X POST "$base" -H "$auth" -H 'Content-Type: application/json' \
    -d "{\"uploadKey\":\"$key\"}"
  end=$(date +%s.%N)
  elapsed=$(echo "$end - $start" | bc -l)
}

mib_per_s() { echo "scale=1; $bytes / 1048576 / $1" | bc -l; }

best_push=""
best_curl=""
peak_kib=0
for run in $(seq 1 "$runs"); do
  # Each side starts with no dirty pages of the other's run left to write back.
  sync
  curl_upload
  echo "run $run: curl  $(printf '%.2f' "$elapsed") s  $(mib_per_s "$elapsed") MiB/s" \
    " (parts $(printf '%.2f' "$curl_parts") s beside cp $(printf '%.2f' "$cp_seconds") s," \
    "completion $(printf '%.2f' "$(echo "$elapsed - $curl_parts" | bc -l)") s)"
  if [ -z "$best_curl" ] || (( $(echo "$elapsed < $best_curl" | bc -l) )); then best_curl=$elapsed; fi

  # Peak resident memory counts from here: writing 5 to clear_refs resets VmHWM.
  rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$connector_pid/status")
  echo 5 >"/proc/$connector_pid/clear_refs"
  admin DELETE requests >/dev/null
  sync
  # VmHWM has no counterpart for the process's own (anonymous) pages: sample those.
  touch "$work/sampling"
  echo 0 >"$work/anon-peak"
  # Builtins only, so that sampling takes no CPU from the push: a read with a time-out on a FIFO
  # that nobody writes is the pause.
  ( peak=0
    mkfifo "$work/pause"
    exec {pause}<>"$work/pause"
    while [ -e "$work/sampling" ]; do
      while read -r key value _; do
        if [ "$key" = RssAnon: ] && [ "$value" -gt "$peak" ]; then
          peak=$value
          echo "$peak" >"$work/anon-peak"
        fi
      done <"/proc/$connector_pid/status"
      read -r -t 0.02 -u "$pause" _ || true
    done
    rm -f "$work/pause" ) &
  sampler=$!
  call push_model "$(push_params "$file")"
  rm -f "$work/sampling"
  wait "$sampler"
  push_start=$call_start
  anon_peak=$(cat "$work/anon-peak")
  [ "$anon_peak" -gt "${peak_anon_kib:-0}" ] && peak_anon_kib=$anon_peak
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$connector_pid/status")
  [ "$hwm" -gt "$peak_kib" ] && peak_kib=$hwm
  echo "run $run: push  $(printf '%.2f' "$elapsed") s  $(mib_per_s "$elapsed") MiB/s" \
    " (resident before ${rss_before} KiB, peak during ${hwm} KiB, of it anonymous ${anon_peak} KiB)"
  if [ -z "$best_push" ] || (( $(echo "$elapsed < $best_push" | bc -l) )); then best_push=$elapsed; fi
  # Where the push's time went, from the service's log of the push's requests (steady clock).
  admin GET requests | python3 -c '
import json, sys, time
start, elapsed = float(sys.argv[1]), float(sys.argv[2])
# The request start in CLOCK_MONOTONIC milliseconds, from its wall-clock reading.
t0 = (start - (time.time() - time.monotonic())) * 1000.0
log = json.load(sys.stdin)
puts = [r for r in log if r["method"] == "PUT"]
done = [r for r in log if r["method"] == "POST" and r["path"].endswith("/signeds3upload")][0]
phases = [
    ("request line to storage creation (checks, item lookup, window)", t0, log[0]["started_ms"]),
    ("storage, URL batches and parts", log[0]["started_ms"], puts[-1]["finished_ms"]),
    ("completion (the service assembles the object)", done["started_ms"], done["finished_ms"]),
    ("same-name listing and new version", done["finished_ms"], log[-1]["finished_ms"]),
    ("cache copy and answer", log[-1]["finished_ms"], t0 + elapsed * 1000.0),
]
for name, a, b in phases:
    print(f"    {name}: {(b - a) / 1000.0:.2f} s")
print(f"    requests: {len(log)}, of them part PUTs: {len(puts)}")
inside = {}
for r in log:
    key = r["method"] + (" signed URLs" if r["method"] == "GET" and r["path"].endswith("signeds3upload") else "")
    inside[key] = inside.get(key, 0.0) + r["finished_ms"] - r["started_ms"]
gaps = {}
for a, b in zip(log, log[1:]):
    gaps.setdefault(b["method"], []).append(b["started_ms"] - a["finished_ms"])
between = sum(sum(g) for g in gaps.values())
print("    gaps before: " + ", ".join(f"{k} n={len(g)} total {sum(g)/1000:.2f} s median {sorted(g)[len(g)//2]:.1f} ms max {max(g):.1f} ms" for k, g in gaps.items()))
print("    inside the service: " + ", ".join(f"{k} {v / 1000.0:.2f} s" for k, v in inside.items())
      + f"; between requests: {between / 1000.0:.2f} s")
' "$push_start" "$elapsed"
  rm -rf "$XDG_CACHE_HOME/ferntide-autodesk/models"
done

# What the resident pages are, after the last push: the process's own memory (anonymous) and
# mapped files (shared libraries, fonts), which VmHWM counts together.
awk '/^Rss(Anon|File|Shmem)/ {printf "%s %s KiB  ", $1, $2} END {print ""}' \
  "/proc/$connector_pid/status"
awk '/^[0-9a-f]+-/ {name = $6 == "" ? "[anonymous]" : $6} /^Rss:/ {rss[name] += $2}
     END {for (n in rss) print rss[n], n}' "/proc/$connector_pid/smaps" | sort -rn | head -12

ratio=$(echo "scale=3; $best_curl / $best_push" | bc -l)
limit_kib=$(( 64 * 1024 ))
echo
echo "file: $size_mib MiB in ${#parts[@]} parts"
echo "best push_model: $(mib_per_s "$best_push") MiB/s; best anchor (curl PUTs beside cp, then the completion): $(mib_per_s "$best_curl") MiB/s"
echo "throughput ratio push/anchor: $ratio (goal >= 0.95)"
echo "peak resident during push: $peak_kib KiB, of it the process's own (anonymous) pages: $peak_anon_kib KiB (goal: VmHWM <= $limit_kib KiB)"
