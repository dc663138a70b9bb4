#!/usr/bin/env bash
# The tray under wine, against the stand-in server (fake_orvaned.cpp):
#   tray_wine.sh <Windows tree> <Authenticode Windows tree> <work folder>
# run under xvfb-run (the tray's window and icon need a display). Every wait
# is for an event (a log line, a registry value, a process's end) and has a
# deadline only as a safety net.
#
# Wine 8 refuses GenerateConsoleCtrlEvent, so every stop here ends in the kill
# after the grace; the graceful stop is tested on the POSIX layer.
set -euo pipefail

win=$1
win_authenticode=$2
work=$3

tray=$win/src/cmd/orvane-tray/orvane-tray.exe
tray_authenticode=$win_authenticode/src/cmd/orvane-tray/orvane-tray.exe
fake=$win/tests/tray/orvaned.exe
poke=$win/tests/tray/tray_poke.exe

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# No prompts for the .NET and HTML runtimes: nobody would answer them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# The tray passes its environment on: the server sees only the tool paths
# and the nonce that the tray adds.
unset QUORVEX_FFMPEG QUORVEX_FFPROBE QUORVEX_FPCALC QUORVEX_HEALTH_NONCE

phase="setting up"
log=""
fail() {
  echo "tray_wine: FAIL while $phase: $*" >&2
  if [ -n "$log" ] && [ -f "$log" ]; then
    echo "---- orvane-tray.log" >&2
    cat "$log" >&2
  fi
  local box
  if [ -d "$WINEPREFIX" ] && [ -f "$poke" ] && box=$(wine "$poke" box 2>/dev/null); then
    echo "---- the tray's error box: $box" >&2
  fi
  for f in "$work"/*.out; do
    [ -f "$f" ] && { echo "---- $(basename "$f")" >&2; cat "$f" >&2; }
  done
  exit 1
}
# Ends this prefix's processes (its own wineserver), whatever the outcome;
# after a pass the prefix (some 700 MB) goes too, the tray's log stays.
passed=false
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if $passed; then
    [ -f "$log" ] && cp "$log" "$work/"
    rm -rf "$WINEPREFIX"
  fi
}
trap cleanup EXIT

# wait_for <what> <seconds> <command...>: until the command succeeds.
wait_for() {
  local what=$1 limit=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "no $what within ${limit}s"
    sleep 0.2
  done
}

for program in "$tray" "$tray_authenticode" "$fake" "$poke"; do
  [ -f "$program" ] || fail "$program is not built"
done

echo "tray_wine: [${SECONDS}s] creating the wine prefix"
wineboot -i >"$work/wineboot.out" 2>&1 || fail "wineboot failed"
# The prefix's one user folder beside Public (named after the Unix user).
user_name=""
for d in "$WINEPREFIX"/drive_c/users/*/; do
  [ "$(basename "$d")" = Public ] || user_name=$(basename "$d")
done
[ -n "$user_name" ] || fail "no user folder in the wine prefix"
user_dir=$WINEPREFIX/drive_c/users/$user_name
data_dir=$user_dir/AppData/Local/Orvane
log=$data_dir/orvane-tray.log

# log_count <text>: lines of the tray log holding the text.
log_count() {
  [ -f "$log" ] || { echo 0; return; }
  grep -c -F -- "$1" "$log" || true
}
# log_has <text> <n>: at least n lines hold the text.
log_has() { [ "$(log_count "$1")" -ge "$2" ]; }
# log_line_has <text> <more text>: a line holds both.
log_line_has() { [ -f "$log" ] && grep -F -- "$1" "$log" | grep -q -F -- "$2"; }
# log_seconds <text> <n>: the time of the n-th line holding the text.
log_seconds() {
  local stamp
  stamp=$(grep -F -- "$1" "$log" | sed -n "$2p" | cut -c1-19)
  date -d "${stamp//\//-}" +%s
}
tray_ended() { ! kill -0 "$1" 2>/dev/null; }
is_file() { [ -f "$1" ]; }
# run_value: the data of the Run value "Orvane", nothing when it is missing.
run_value() {
  wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v Orvane 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *Orvane  *REG_SZ  *//p'
}
# Windows compares paths without regard to case, and so does the tray.
run_value_is() { [ "$(run_value | tr '[:upper:]' '[:lower:]')" = "$(echo "$1" | tr '[:upper:]' '[:lower:]')" ]; }
run_value_absent() { [ -z "$(run_value)" ]; }
poke() { wine "$poke" "$@" >>"$work/poke.out" 2>&1; }
# begin <phase>: what the test does next, for the progress and failure lines.
begin() {
  phase=$1
  echo "tray_wine: [${SECONDS}s] $phase"
}
# Wine refuses the break event, so a stop ends in the kill after the grace.
kill_line="orvaned.exe did not stop within 6.0s; killing"
# restart: the menu's Restart, until the running server was killed.
restart() {
  local kills
  kills=$(log_count "$kill_line")
  poke command 1027 || fail "posting 1027"
  wait_for "stop of the running server" 90 log_has "$kill_line" $((kills + 1))
}

# The released tray beside its server, in C:\Orvane, which starts with the
# modes of the kill test.
app=$WINEPREFIX/drive_c/Orvane
mkdir -p "$app"
cp "$tray" "$app/orvane-tray.exe"
cp "$fake" "$app/orvaned.exe"
echo "ignore-break spawn-child" >"$app/fake-orvaned-modes.txt"
pids=$app/fake-orvaned-pids.txt

begin "starting the tray"
wine 'C:\Orvane\orvane-tray.exe' >"$work/tray.out" 2>&1 &
tray_pid=$!
wait_for "start-up line" 120 log_has "Orvane tray " 1
log_has " starting" 1 || fail "the start-up line lacks \"starting\""
wait_for "server output" 90 log_has "[orvaned] fake orvaned 1.0.0 pid" 1
data_win="C:\\users\\$user_name\\AppData\\Local\\Orvane"
log_has ", db $data_win\\library.db, plugins $data_win\\plugins, nonce set" 1 ||
  fail "the server was not given the catalogue, plug-ins folder and nonce in $data_win"
[ -d "$data_dir/plugins" ] || fail "no plug-ins folder in the data folder"
log_has "[orvaned] fake orvaned modes: ignore-break spawn-child" 1 ||
  fail "the server's standard error is not in the log"
wait_for "healthy server" 90 log_has "orvaned.exe healthy after" 1
log_has "orvaned.exe spawned from C:\\Orvane\\orvaned.exe (pid" 1 ||
  fail "no spawn line for the installed server"

begin "starting a second tray"
second_status=0
timeout 120 wine 'C:\Orvane\orvane-tray.exe' >"$work/second-tray.out" 2>&1 || second_status=$?
[ "$second_status" -eq 0 ] || fail "the second tray ended with $second_status"
[ "$(log_count "Orvane tray ")" -eq 1 ] || fail "the second tray started up"
kill -0 "$tray_pid" 2>/dev/null || fail "the first tray ended"

begin "crashing the server"
echo >"$app/fake-orvaned-crash.txt"
wait_for "exit line" 90 log_has "orvaned.exe exited (status 3" 1
first_child=$(sed -n 1p "$pids" | cut -d' ' -f2)
wait_for "end of the crashed server's child" 90 poke gone "$first_child"
wait_for "second launch" 90 log_has "orvaned.exe spawned from" 2
wait_for "healthy restarted server" 90 log_has "orvaned.exe healthy after" 2
# The restart waits out the throttle from the previous launch (10 s; the
# log's times have whole seconds).
gap=$(($(log_seconds "orvaned.exe spawned from" 2) - $(log_seconds "orvaned.exe spawned from" 1)))
[ "$gap" -ge 9 ] || fail "restarted ${gap}s after the previous launch"
[ "$(log_count "orvaned.exe exited (status")" -eq 1 ] || fail "the restarted server exited"

begin "toggling Start at Login"
run_value_absent || fail "a Run value exists before the toggle"
poke command 1028 || fail "posting 1028"
wait_for "Run value" 90 run_value_is '"C:\Orvane\orvane-tray.exe"'
poke command 1028 || fail "posting 1028 again"
wait_for "removed Run value" 90 run_value_absent

# A newer staged copy that ends before it is healthy: the Restart starts it,
# with the tool paths of the installed folder, then quarantines it and runs
# the installed server again at once.
begin "restarting onto a failing staged copy"
mkdir -p "$data_dir/bin"
cp "$fake" "$data_dir/bin/orvaned-9.9.9.exe"
echo exit-at-start >"$data_dir/bin/fake-orvaned-modes.txt"
echo "not a real ffmpeg" >"$app/ffmpeg.exe"
healthy_before=$(log_count "orvaned.exe healthy after")
restart
wait_for "choice of the staged copy" 90 log_has \
  "using staged orvaned.exe 9.9.9 (fixed payload is 1.0.0)" 1
wait_for "staged launch" 90 log_has "orvaned.exe spawned from $data_win\\bin\\orvaned-9.9.9.exe (pid" 1
wait_for "staged copy's tool paths" 90 log_has \
  "[orvaned] fake orvaned tool paths: QUORVEX_FFMPEG=C:\\Orvane\\ffmpeg.exe" 1
wait_for "exit of the staged copy" 90 log_has \
  "orvaned.exe exited (status 5); restarting in 0.0s; staged payload quarantined, using installed orvaned.exe" 1
marker=$data_dir/bin/orvaned-9.9.9.exe.quarantined
wait_for "quarantine marker" 90 is_file "$marker"
cmp -s "$marker" <(printf 'exited before becoming healthy (status 5)\n') ||
  fail "the marker holds \"$(cat "$marker")\""
wait_for "installed server after the staged copy" 90 log_has \
  "orvaned.exe spawned from C:\\Orvane\\orvaned.exe (pid" 3
wait_for "healthy installed server" 90 log_has "orvaned.exe healthy after" $((healthy_before + 1))
[ "$(log_count "[orvaned] fake orvaned tool paths: none")" -eq 3 ] ||
  fail "an installed server was given tool paths"

begin "quitting with a server that ignores the break"
read -r server_pid child_pid < <(tail -n 1 "$pids")
poke gone "$server_pid" "$child_pid" && fail "the server or its child is not running before Quit"
kills_before=$(log_count "$kill_line")
poke command 1029 || fail "posting 1029"
wait_for "kill line" 90 log_has "$kill_line" $((kills_before + 1))
wait_for "end of the tray" 90 tray_ended "$tray_pid"
tray_status=0
wait "$tray_pid" || tray_status=$?
[ "$tray_status" -eq 0 ] || fail "the tray ended with $tray_status"
wait_for "end of the server and its child" 90 poke gone "$server_pid" "$child_pid"

# The tray that requires signatures, signed, beside a signed server, with an
# unsigned staged copy of the server that is newer: it passes the staged copy
# over and runs the installed server. Wine checks the signature and the file's
# digest but not the signer's chain, so a certificate made here will do.
begin "signing the Authenticode tray"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvane tray test" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$work/signer.key" -out "$work/signer.pem" >"$work/openssl.out" 2>&1 ||
  fail "making the signing certificate"
sign() {
  osslsigncode sign -certs "$work/signer.pem" -key "$work/signer.key" -h sha256 \
    -in "$1" -out "$2" >>"$work/osslsigncode.out" 2>&1 || fail "signing $1"
}
signed_app=$WINEPREFIX/drive_c/OrvaneSigned
mkdir -p "$signed_app" "$data_dir/bin"
sign "$tray_authenticode" "$signed_app/orvane-tray.exe"
sign "$fake" "$signed_app/orvaned.exe"
# Older than the quarantined 9.9.9, which must stay out of the choice.
cp "$fake" "$data_dir/bin/orvaned-2.0.0.exe"

begin "starting the Authenticode tray"
starts_before=$(log_count "Orvane tray ")
healthy_before=$(log_count "orvaned.exe healthy after")
wine 'C:\OrvaneSigned\orvane-tray.exe' >"$work/authenticode-tray.out" 2>&1 &
signed_pid=$!
wait_for "start-up line" 120 log_has "Orvane tray " $((starts_before + 1))
wait_for "refused staged copy" 90 log_has \
  "staged payload orvaned-2.0.0.exe failed Authenticode verification: Authenticode trust failed for orvaned-2.0.0.exe: " 1
log_line_has "staged payload orvaned-2.0.0.exe failed" "; using fixed 1.0.0" ||
  fail "the refusal does not name the installed version"
wait_for "signed server" 90 log_has "orvaned.exe spawned from C:\\OrvaneSigned\\orvaned.exe (pid" 1
wait_for "healthy signed server" 90 log_has "orvaned.exe healthy after" $((healthy_before + 1))
[ "$(log_count "spawned from C:\\users")" -eq 1 ] || fail "the unsigned staged copy was started"
# A copy refused for its signature is examined again at the next launch.
[ ! -e "$data_dir/bin/orvaned-2.0.0.exe.quarantined" ] || fail "the unsigned copy was quarantined"

# An unsigned server in place of the signed one (renamed over it: the
# running server keeps its file) is refused at the Restart.
begin "restarting with an unsigned installed server"
cp "$fake" "$signed_app/orvaned.exe.new"
mv "$signed_app/orvaned.exe.new" "$signed_app/orvaned.exe"
restart
wait_for "refused installed server" 90 log_has \
  "installed orvaned.exe failed Authenticode verification: Authenticode trust failed for orvaned.exe: " 1
wait_for "refusal" 90 log_has "refusing untrusted orvaned.exe: " 1
[ "$(log_count "orvaned.exe spawned from C:\\OrvaneSigned")" -eq 1 ] ||
  fail "the unsigned installed server was started"
poke command 1029 || fail "posting 1029 to the Authenticode tray"
wait_for "end of the Authenticode tray" 90 tray_ended "$signed_pid"
signed_status=0
wait "$signed_pid" || signed_status=$?
[ "$signed_status" -eq 0 ] || fail "the Authenticode tray ended with $signed_status"

# The same build unsigned refuses to run at all, with its error box.
begin "starting the Authenticode tray unsigned"
unsigned_app=$WINEPREFIX/drive_c/OrvaneUnsigned
mkdir -p "$unsigned_app"
cp "$tray_authenticode" "$unsigned_app/orvane-tray.exe"
cp "$fake" "$unsigned_app/orvaned.exe"
starts_before=$(log_count "Orvane tray ")
wine 'C:\OrvaneUnsigned\orvane-tray.exe' >"$work/unsigned-tray.out" 2>&1 &
unsigned_pid=$!
read_box() { wine "$poke" box >"$work/box.txt" 2>/dev/null; }
wait_for "error box" 90 read_box
grep -q -F "Failed to initialize: Authenticode trust failed for orvane-tray.exe: " "$work/box.txt" ||
  fail "the error box says \"$(cat "$work/box.txt")\""
wait_for "end of the unsigned tray" 90 tray_ended "$unsigned_pid"
unsigned_status=0
wait "$unsigned_pid" || unsigned_status=$?
[ "$unsigned_status" -eq 1 ] || fail "the unsigned tray ended with $unsigned_status"
[ "$(log_count "Orvane tray ")" -eq "$starts_before" ] || fail "the unsigned tray started up"

passed=true
echo "tray_wine: [${SECONDS}s] passed"
