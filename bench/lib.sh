# Shared by the scripted benchmarks: a temporary folder, the orvaned and
# nginx processes started in it (their pids in orvaned_pid and nginx_pid),
# everything stopped and removed on exit, and a free loopback port.
# Set bench_name before sourcing; it prefixes the error messages.

tmp=$(mktemp -d)
orvaned_pid=""
nginx_pid=""
cleanup() {
  if [ -n "$orvaned_pid" ]; then
    kill -INT "$orvaned_pid" 2>/dev/null || true
    wait "$orvaned_pid" 2>/dev/null || true
  fi
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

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

# Starts orvaned from binary $1 on a free port with a fresh data directory
# in $tmp/data; sets orvaned_port and orvaned_pid once it is ready.
start_orvaned() {
  local bin=$1
  mkdir -p "$tmp/data"
  orvaned_port=$(free_port)
  "$bin" -addr "127.0.0.1:$orvaned_port" -db "$tmp/data/library.db" 2>"$tmp/orvaned.log" &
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
  sqlite3 "$tmp/data/library.db" <<SQL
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

# The median of column col ($2, 1-based) of the runs file $1.
median() {
  awk -v col="$2" '{ print $col }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
