# Shared by the scripted benchmarks: a temporary folder, the orvaned, nginx
# and mpd processes started in it (their pids in orvaned_pid, nginx_pid and
# mpd_pid), everything stopped and removed on exit, and a free loopback
# port; orvaned's library scans and mpd's database updates.
# Set bench_name before sourcing; it prefixes the error messages.
#
# Pinning: BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (taskset core lists,
# e.g. "0-3" and "4-7", empty for none) put the servers (orvaned and
# nginx alike) and the load generator on disjoint cores, so that a ratio
# to nginx holds on a machine busy with other work. server_pin and
# client_pin are the command prefixes that do it (on_server_cpus and
# on_client_cpus run a command in the foreground); server_cpu_count is how many
# the servers have (nginx's worker count when pinned).

tmp=$(mktemp -d)
orvaned_pid=""
nginx_pid=""
mpd_pid=""
stop_orvaned() {
  if [ -n "$orvaned_pid" ]; then
    kill -INT "$orvaned_pid" 2>/dev/null || true
    wait "$orvaned_pid" 2>/dev/null || true
    orvaned_pid=""
  fi
}
stop_mpd() {
  if [ -n "$mpd_pid" ]; then
    kill -TERM "$mpd_pid" 2>/dev/null || true
    wait "$mpd_pid" 2>/dev/null || true
    mpd_pid=""
  fi
}
cleanup() {
  stop_orvaned
  stop_mpd
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

server_cpus=${BENCH_SERVER_CPUS:-}
client_cpus=${BENCH_CLIENT_CPUS:-}
# Command prefixes (taskset execs the command, so $! is still its pid).
server_pin=()
client_pin=()
[ -z "$server_cpus" ] || server_pin=(taskset -c "$server_cpus")
[ -z "$client_cpus" ] || client_pin=(taskset -c "$client_cpus")
on_server_cpus() { "${server_pin[@]}" "$@"; }
on_client_cpus() { "${client_pin[@]}" "$@"; }
# How many cores the servers run on: those of BENCH_SERVER_CPUS, else all.
server_cpu_count() {
  if [ -n "$server_cpus" ]; then
    taskset -c "$server_cpus" nproc
  else
    nproc
  fi
}

# A port nobody answers on (bash's /dev/tcp connect fails).
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(((RANDOM % 20000) + 30000))
    if ! { (exec 3<>"/dev/tcp/127.0.0.1/$p"); } 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "$bench_name: no free port found" >&2
  return 1
}

# Starts orvaned from binary $1 (further arguments are its flags) on a free
# port with the data directory $tmp/data (made when missing); sets
# orvaned_port and orvaned_pid once it is ready.
start_orvaned() {
  local bin=$1
  shift
  mkdir -p "$tmp/data"
  orvaned_port=$(free_port)
  "${server_pin[@]}" "$bin" -addr "127.0.0.1:$orvaned_port" -db "$tmp/data/library.db" "$@" \
    2>"$tmp/orvaned.log" &
  orvaned_pid=$!
  for _ in $(seq 1 200); do
    grep -q ' ready on ' "$tmp/orvaned.log" && break
    sleep 0.05
  done
  grep -q ' ready on ' "$tmp/orvaned.log" || {
    cat "$tmp/orvaned.log" >&2
    return 1
  }
}

# Writes $size bytes of random data to the media file $1, readable by
# nginx's unprivileged user, written back to disk (background write-back
# would weigh on whichever server runs first) and read into the page cache,
# which the servers then read from.
make_media() {
  local media=$1 size=$2
  chmod 0755 "$tmp"
  mkdir -p "$(dirname "$media")"
  chmod 0755 "$(dirname "$media")"
  head -c "$size" /dev/urandom >"$media"
  chmod 0644 "$media"
  sync "$media"
  cat "$media" >/dev/null
}

# Adds the film $1 (size in bytes $2) to the running orvaned's catalogue as
# a scan leaves it: a library with one folder, the entity "benchfilm" and
# its file. The film then streams at /stream/benchfilm.
add_film() {
  local media=$1 size=$2 now
  now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  # orvaned may still be writing its start-up state: wait for its lock.
  sqlite3 "$tmp/data/library.db" <<SQL
.timeout 10000
INSERT INTO libraries VALUES('benchlib','Films','movies','movies','visible','$now','$now');
INSERT INTO library_folders(id,library_id,uri,kind) VALUES('benchfolder','benchlib','file://$(dirname "$media")','local');
INSERT INTO entities(id,type,canonical_name,mode_id,created_at,updated_at)
  VALUES('benchfilm','movies.movie','Film','movies','$now','$now');
INSERT INTO files(id,library_id,uri,path,size,extension,scan_status)
  VALUES('benchfile','benchlib','file://$media','$media',$size,'mkv','scanned');
INSERT INTO file_entities VALUES('benchfile','benchfilm','');
SQL
}

# Writes to $1 the wrk script that asks for random 1 MiB ranges of a file of
# $2 bytes, each wrk thread seeded apart.
write_ranges_lua() {
  cat >"$1" <<LUA
local size = $2
local chunk = 1048576
local counter = 0
setup = function(thread)
  counter = counter + 1
  thread:set("seed", counter)
end
init = function()
  math.randomseed(os.time() * 100 + (seed or 0))
end
request = function()
  local start = math.random(0, size - chunk)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. start .. "-" .. (start + chunk - 1) })
end
LUA
}

# Reads the output of wrk --latency; prints "p50_ms p99_ms requests/s".
wrk_summary() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return v * 0.001
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.3f %.3f %.0f\n", p50, p99, rps }
  '
}

# The median of column col ($2, 1-based) of the runs file $1.
median() {
  awk -v col="$2" '{ print $col }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Fails unless binary $1 is built and every further argument names a tool
# on PATH.
require_bench_inputs() {
  local bin=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || {
      echo "$bench_name: $tool is missing (scripts/install-deps installs it)" >&2
      return 1
    }
  done
  [ -x "$bin" ] || {
    echo "$bench_name: $bin is not built" >&2
    return 1
  }
}

# --- orvaned's library scans ---

# Sets music_folder to the generated library of $1 tracks (a positive
# multiple of 100) of ${2:-0.05} seconds each: /tmp/orvane-music-bench-$1/lib,
# or /tmp/orvane-music-bench-$1-<s>s/lib for another length, made once by
# bench/gen_music_library.py and reused.
generated_music_folder() {
  local tracks=$1 seconds=${2:-0.05} cache=/tmp/orvane-music-bench-$1
  if ! [[ "$tracks" =~ ^[0-9]+$ ]] || [ "$tracks" -le 0 ] || [ $((tracks % 100)) -ne 0 ]; then
    echo "$bench_name: $tracks tracks: give a positive multiple of 100" >&2
    return 1
  fi
  [ "$seconds" = 0.05 ] || cache=$cache-${seconds}s
  if [ ! -f "$cache/done" ]; then
    echo "$bench_name: generating $tracks tracks of ${seconds}s in $cache" >&2
    rm -rf "$cache"
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/gen_music_library.py" "$cache" \
      $((tracks / 100)) "$seconds"
  fi
  music_folder=$(cd "$cache/lib" && pwd -P)
}

# Creates a music library of the folders given through the running
# orvaned's API; sets library_id.
create_music_library() {
  local folders body code
  folders=$(printf '"%s",' "$@")
  body=$(printf '{"name":"Bench","modeId":"music","type":"music","folders":[%s]}' "${folders%,}")
  code=$(curl -s -o "$tmp/lib.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -d "$body" "http://127.0.0.1:$orvaned_port/api/libraries")
  if [ "$code" != 201 ]; then
    echo "$bench_name: creating the library answered $code: $(cat "$tmp/lib.json")" >&2
    return 1
  fi
  library_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' \
    "$tmp/lib.json")
}

# Requests a whole-library scan of $1 and waits for its "done" and then for
# the import it queued to drain; fails, with the last state seen, on
# "error", "canceled" or when it takes longer than $scan_timeout seconds
# (default 1800). The hub replaces the library's record ("walk" or
# "queued") before the request is answered, so a "done" seen afterwards is
# this scan's, and the scan has committed its queued jobs by then. Drained
# means GET /api/import-queue shows the metadata queue and the analysis
# queue's media_probe stage with nothing pending or running. (Music analysis
# jobs wait for an audio analyser this build does not have, so the
# "audio_features" stage stays pending and is not waited for.)
orvaned_scan() {
  local id=$1
  # One python3 process requests the scan and polls every 10 ms over one
  # kept connection: a curl and a python3 started per poll cost more than
  # an unchanged rescan itself.
  python3 - "$orvaned_port" "$id" "${scan_timeout:-1800}" "$bench_name" <<'PY'
import http.client, json, sys, time
port, lib, limit, name = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
c = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path):
    c.request(method, path)
    r = c.getresponse()
    return r.status, r.read()
status, body = call("POST", "/api/libraries/%s/scan" % lib)
if status != 202:
    sys.exit("%s: scan request answered %d: %s" % (name, status, body.decode(errors="replace")))
deadline = time.monotonic() + limit
phase = "none"
while True:
    phase = json.loads(call("GET", "/api/scans")[1]).get(lib, {}).get("phase", "none")
    if phase == "done":
        break
    if phase in ("error", "canceled"):
        sys.exit('%s: the scan of %s ended "%s"' % (name, lib, phase))
    if time.monotonic() >= deadline:
        sys.exit('%s: the scan of %s never reached "done" within %ds (last phase: %s)' % (name, lib, limit, phase))
    time.sleep(0.01)
while True:
    d = json.loads(call("GET", "/api/import-queue")[1])
    m = d["metadata"]
    probe = [s for s in d["analysis"].get("stages", []) if s.get("key") == "media_probe"]
    p = probe[0] if probe else {"pending": 0, "running": 0}
    if m["pending"] + m["running"] + p["pending"] + p["running"] == 0:
        break
    if time.monotonic() >= deadline:
        sys.exit("%s: the import of %s did not drain within %ds (still waiting: metadata %d+%d, media_probe %d+%d)"
                 % (name, lib, limit, m["pending"], m["running"], p["pending"], p["running"]))
    time.sleep(0.01)
PY
}

# Waits until the work an import leaves behind (the search index catching
# up, artwork, enrichment) is done: the running orvaned uses less than 2 %
# of a core over a second, at most 300 seconds.
wait_settled() {
  local hz before after
  hz=$(getconf CLK_TCK)
  for _ in $(seq 1 300); do
    before=$(awk '{ print $14 + $15 }' "/proc/$orvaned_pid/stat")
    sleep 1
    after=$(awk '{ print $14 + $15 }' "/proc/$orvaned_pid/stat")
    [ $(((after - before) * 50)) -lt "$hz" ] && return 0
  done
  echo "$bench_name: orvaned still busy after 300 s, measured anyway" >&2
}

# --- mpd ---

# Starts mpd --no-daemon with a throwaway configuration and database in the
# folder $1 (which must exist) for the music folder $2 on 127.0.0.1:$3
# (zeroconf off, no automatic updates, a null output); sets mpd_pid. It
# builds its database at once (wait_mpd_update).
start_mpd() {
  local dir=$1 music=$2 port=$3
  cat >"$dir/mpd.conf" <<CONF
music_directory "$music"
db_file "$dir/database"
log_file "$dir/log"
log_level "verbose"
bind_to_address "127.0.0.1"
port "$port"
zeroconf_enabled "no"
auto_update "no"
audio_output {
  type "null"
  name "null"
}
CONF
  : >"$dir/log"
  mpd --no-daemon "$dir/mpd.conf" 2>>"$dir/stderr" &
  mpd_pid=$!
}

# Waits for the log line "update: finished" of the mpd started in $1; fails
# when mpd stops or after $scan_timeout seconds (default 1800).
wait_mpd_update() {
  local dir=$1 deadline
  deadline=$(($(date +%s) + ${scan_timeout:-1800}))
  until grep -q 'update: finished' "$dir/log"; do
    if ! kill -0 "$mpd_pid" 2>/dev/null; then
      echo "$bench_name: mpd stopped: $(cat "$dir/stderr" "$dir/log")" >&2
      return 1
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "$bench_name: mpd's update never finished within ${scan_timeout:-1800}s" >&2
      return 1
    fi
    sleep 0.02
  done
}

# --- nginx ---

# Starts nginx with $2 worker processes serving the folder $1 (made
# readable by nginx's unprivileged user) on a free loopback port, as an
# unprivileged user with its own configuration and prefix in $tmp/nginx;
# sets nginx_port and nginx_pid. Files ending in .json are served as
# application/json. Waits until it answers.
start_nginx() {
  local root=$1 workers=$2 bin
  bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$bin" ] || {
    echo "$bench_name: nginx is missing" >&2
    return 1
  }
  chmod 0755 "$tmp"
  chmod -R a+rX "$root"
  nginx_port=$(free_port)
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  types { application/json json; }
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
CONF
  local run=("$bin" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf")
  if [ "$(id -u)" = 0 ]; then
    chown -R nobody "$tmp/nginx"
    run=(setpriv --reuid=nobody --regid=nogroup --clear-groups "${run[@]}")
  fi
  "${server_pin[@]}" "${run[@]}" &
  nginx_pid=$!
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
    sleep 0.05
  done
  echo "$bench_name: nginx never answered" >&2
  return 1
}
