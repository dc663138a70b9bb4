#!/bin/sh
# A stand-in for the tunnel client. Everything it does is steered by files in
# the folder $FAKE_CLOUDFLARED_DIR:
#   runs      the number of runs so far (written by this script)
#   args.N    the arguments of run N, one a line (written)
#   env.N     the environment of run N, one variable a line (written)
#   fail      runs 1..fail exit at once with status 3
#   stdout    printed to standard output on a run that does not fail
#   stderr    printed to standard error on a run that does not fail
#   hold      when present, a run that does not fail waits for the file go
#             before it prints anything
#   stay      when present, a run that does not fail keeps running until killed
dir="${FAKE_CLOUDFLARED_DIR:?FAKE_CLOUDFLARED_DIR is not set}"

n=$(cat "$dir/runs" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" >"$dir/runs"
: >"$dir/args.$n"
for a in "$@"; do
  printf '%s\n' "$a" >>"$dir/args.$n"
done
env >"$dir/env.$n"

fail=$(cat "$dir/fail" 2>/dev/null || echo 0)
if [ "$n" -le "$fail" ]; then
  echo "run $n: failing at once" >&2
  exit 3
fi

if [ -f "$dir/hold" ]; then
  while [ ! -f "$dir/go" ]; do sleep 0.05; done
fi
[ -f "$dir/stdout" ] && cat "$dir/stdout"
[ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
if [ -f "$dir/stay" ]; then
  exec sleep 600
fi
exit 0
