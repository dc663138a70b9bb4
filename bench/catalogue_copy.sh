# Shared by the web benchmarks that serve a copy of the benchmark
# catalogue: copy_catalogue <catalogue> <name> makes a work folder, copies
# the catalogue (with its -wal and -shm) to work/data/library.db under the
# cache folder's copy slot, so that the disk holds one large copy at a
# time, and sets work and copy; both are removed on exit.
# bench_catalogue <source> <name>: sets catalogue to source when it is a
# catalogue file (*.db), else to the 600,000-entity catalogue that the
# generator program source makes (or finds made); exits when there is none.
bench_catalogue() {
  local source=$1 name=$2
  if [ -f "$source" ] && [ "${source%.db}" != "$source" ]; then
    catalogue=$source
  else
    catalogue=$("$source" --scale=1 | sed -n 's/^catalogue: //p' | head -1)
  fi
  [ -f "$catalogue" ] || { echo "$name: no catalogue from $source" >&2; exit 1; }
}

copy_catalogue() {
  local catalogue=$1 name=$2 slot left ext
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-$name-XXXXXX")
  copy="$work/data/library.db"
  mkdir -p "$work/data"
  slot="$(dirname "$catalogue")/copy-slot.lock"
  # The slot file names the copy its holder made; a copy a dead holder left
  # is removed before this one is made.
  exec 9>>"$slot"
  flock 9
  left=$(head -c 4096 "$slot" || true)
  if [ -n "$left" ] && [ "$left" != "$copy" ]; then rm -f "$left" "$left-wal" "$left-shm" "$left-journal"; fi
  printf '%s' "$copy" > "$slot"
  # shellcheck disable=SC2064 # the trap names this copy's folder and slot
  trap "rm -rf '$work'; : > '$slot'" EXIT
  cp "$catalogue" "$copy"
  for ext in -wal -shm; do [ -f "$catalogue$ext" ] && cp "$catalogue$ext" "$copy$ext"; done
  return 0
}
