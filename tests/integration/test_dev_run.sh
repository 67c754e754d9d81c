#!/usr/bin/env bash
# The development run end to end, as a person meets it.
#
# Headless: the stand-ins start, the client pairs through the service's page (which it also
# opened in the browser), shows the connected dashboard, carries traffic through the system
# proxy, ends through the application's quit command and leaves the system proxy as it found
# it. scripts/devrun checks each of these itself and fails on the first that does not hold.
#
# With a display (one of this test's own): a second run in the same folder refuses and touches
# nothing, a taken port is refused before anything starts, a closed window comes back with
# --show, and Ctrl-C (SIGINT to the run's whole process group, as a terminal sends it) quits the
# client through its quit command and ends the run with status 0.
#
#   test_dev_run.sh BINARY_DIR
set -euo pipefail
binary_dir=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
devrun=$source_dir/scripts/devrun
source "$source_dir/tests/integration/shell_support.sh"
test_folder devrun-test

# --- Headless, any free port, so that a development run of the person's own can go on.
"$devrun" --headless --build "$binary_dir" --run-dir "$work/headless" --port 0
# The picture shows the window, not an empty screen (a window left withdrawn would give one).
colours=$(identify -format '%k' "$work/headless/screenshot.png")
[ "$colours" -gt 16 ] || fail "the screenshot has only $colours colours: no window on it"

# --- The stand-ins answer --help with their usage instead of serving.
for program in tools/service/kestrune-service tools/egress/egress; do
  out=$(timeout 5 "$binary_dir/$program" --help) || fail "$program --help did not end with status 0"
  grep -q '^usage: ' <<<"$out" || fail "$program --help printed no usage: $out"
done

# --- With a display of its own.
private_display "$work"
# The person's browser and home: a note of the page, nothing opened for real.
mkdir -p "$work/person"
printf '#!/bin/sh\necho "$1" >>%q\n' "$work/person/opened" >"$work/person/browser"
chmod +x "$work/person/browser"
person=(env DISPLAY="$display" XAUTHORITY="$work/xauthority" HOME="$work/person" BROWSER="$work/person/browser")

run=$work/shown
# The run leads a process group of its own, the way a terminal's foreground job does, with
# SIGINT at its default (a background job of this script would start with it ignored).
"${person[@]}" python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$devrun" --build "$binary_dir" --run-dir "$run" --port 0 >"$work/run.out" 2>&1 &
run_pid=$!
pids+=($run_pid)
within 20 grep -qE 'client started \(process [0-9]+\)' "$work/run.out" || fail "no client: $(cat "$work/run.out")"
client=$(grep -oE 'client started \(process [0-9]+\)' "$work/run.out" | grep -oE '[0-9]+')
origin=$(grep -oE 'service http://127\.0\.0\.1:[0-9]+' "$work/run.out" | head -n1 | cut -d' ' -f2)
probe() { "${person[@]}" wish8.6 "$source_dir/scripts/devrun-probe.tcl" "$client" "$@"; }
status_matches() { probe status | grep -qE "$1"; }

# Pair as the person would, on the page, with the code the window shows.
within 60 status_matches '^配对码  [0-9A-F]{5}-[0-9A-F]{5}' || fail "no pairing code: $(probe status)"
code=$(probe status | grep -oE '[0-9A-F]{5}-[0-9A-F]{5}' | head -n1)
curl -sS --noproxy '*' --max-time 10 --data-urlencode "user_code=$code" "$origin/desktop/pair" | grep -q '配对成功' ||
  fail "the pairing page refused $code"
within 90 status_matches '^已连接 · ' || fail "not connected: $(probe status)"
grep -qxF "$origin/desktop/pair" "$work/person/opened" || fail "the pairing page was not handed to the browser"

# A second run in the same folder refuses, says how to end the first and how to run another,
# and leaves the first's folder alone.
home_before=$(stat -c %i "$run/home")
log_before=$(wc -c <"$run/logs/client.log")
for second in run check; do
  if [ $second = run ]; then set -- --build "$binary_dir" --run-dir "$run" --port 0; else set -- --check --run-dir "$run"; fi
  if "${person[@]}" "$devrun" "$@" >"$work/second.out" 2>&1; then fail "a second run in $run started: $*"; fi
  grep -q 'already runs in' "$work/second.out" && grep -q 'Ctrl-C' "$work/second.out" &&
    grep -q -- '--run-dir' "$work/second.out" && grep -q -- '--port 0' "$work/second.out" ||
    fail "the refusal does not say what runs and what to do: $(cat "$work/second.out")"
done
[ "$(stat -c %i "$run/home")" = "$home_before" ] || fail "the second run replaced the first's home"
[ "$(wc -c <"$run/logs/client.log")" -ge "$log_before" ] || fail "the second run cleared the first's logs"
kill -0 "$client" || fail "the first client ended"
status_matches '^已连接 · ' || fail "the first client lost its connection: $(probe status)"

# A taken port is refused before anything is built or started.
port=${origin##*:}
if "$devrun" --check --run-dir "$work/other" --port "$port" >"$work/port.out" 2>&1; then
  fail "port $port was taken, yet the check passed"
fi
grep -q -- '--port 0' "$work/port.out" || fail "the port refusal names no way out: $(cat "$work/port.out")"

# Closing the window hides it; --show brings it back through the reopen hook.
window_is() { [ "$(probe state)" = "$1" ]; }
probe close
within 5 window_is withdrawn || fail "closing left the window $(probe state)"
"${person[@]}" "$devrun" --show --run-dir "$run" >"$work/show.out" 2>&1 || fail "--show failed: $(cat "$work/show.out")"
within 5 window_is normal || fail "--show left the window $(probe state)"

# Ctrl-C: SIGINT to the whole group; the client quits through its quit command, the system
# proxy goes back, and the run ends with status 0.
kill -INT -- "-$run_pid"
run_status=0
timeout 40 tail --pid="$run_pid" -f /dev/null || fail "the run did not end within 40 s of Ctrl-C"
wait "$run_pid" || run_status=$?
[ "$run_status" = 0 ] || fail "the run ended with status $run_status: $(cat "$work/run.out")"
! grep -qE 'SIGTERM|No such process' "$work/run.out" || fail "the client was not quit through its quit command: $(cat "$work/run.out")"
grep -q 'system proxy is back as it was' "$work/run.out" || fail "no word of the system proxy: $(cat "$work/run.out")"
! kill -0 "$client" 2>/dev/null || fail "the client outlived the run"
echo "development run: headless, second run, port check, --show and Ctrl-C all held"
