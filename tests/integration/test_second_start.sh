#!/usr/bin/env bash
# Starting the client again while it runs, as a person does from the Dock or a terminal, with
# real processes on a private X server:
# - the window is hidden: the new process has the running window show itself and ends with
#   status 0, without a box of its own;
# - a recovery holds app.lock instead (its helper never answers): nobody takes the request, and
#   after its wait the new process shows "Kestrune 已在运行，或正在恢复系统代理。" and ends with 1.
#
#   test_second_start.sh BINARY_DIR
set -euo pipefail
binary_dir=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
client_exe=$binary_dir/src/kestrune
source "$source_dir/tests/integration/shell_support.sh"
test_folder second-start-test

private_display "$work"
mkdir -p "$work/home"
# One user's home; the stand-in helper's network state there answers nothing once told to hang.
person=(env DISPLAY="$display" XAUTHORITY="$work/xauthority" HOME="$work/home"
  KESTRUNE_HELPER_STATE="$work/network.json" KESTRUNE_HELPER_KEYCHAIN="$work/keychain.json")
data="$work/home/Library/Application Support/Kestrune Proxy"
# The development run's layout: the helper at build/macos under the working folder. Run in a
# process of its own (`client ... &`), so that its process id is the client's.
client() {
  cd "$source_dir"
  exec "${person[@]}" "$client_exe" "$@"
}
window=(--api http://127.0.0.1:9 --xray "$work/no-core/xray")
ends_within() { timeout "$1" tail --pid="$2" -f /dev/null; }
probe() { "${person[@]}" wish8.6 "$source_dir/scripts/devrun-probe.tcl" "$@" 2>/dev/null; }
window_is() { [ "$(probe "$1" state)" = "$2" ]; }

# --- The window runs, hidden.
client "${window[@]}" >"$work/first.log" 2>&1 &
first=$!
pids+=($first)
within 20 window_is "$first" normal || fail "the first client's window never showed: $(cat "$work/first.log")"
probe "$first" close
within 5 window_is "$first" withdrawn || fail "closing left the window $(probe "$first" state)"

# --- A second start shows it and ends at once with 0; a box would have kept it waiting.
for start in second third; do
  client "${window[@]}" >"$work/$start.log" 2>&1 &
  pid=$!
  ends_within 20 "$pid" || fail "the $start start did not end: $(cat "$work/$start.log")"
  rc=0
  wait "$pid" || rc=$?
  [ $rc = 0 ] || fail "the $start start ended with $rc: $(cat "$work/$start.log")"
  within 5 window_is "$first" normal || fail "the $start start left the window $(probe "$first" state)"
  kill -0 "$first" || fail "the first client ended"
  # Hidden anew: the channel serves every later start too.
  probe "$first" close
  within 5 window_is "$first" withdrawn || fail "closing again left the window $(probe "$first" state)"
done

probe "$first" quit
ends_within 20 "$first" || fail "the first client did not quit"
wait "$first" || fail "the first client ended with $?"
[ ! -e "$data/show.fifo" ] || fail "the quit client left its channel behind"

# --- A recovery holds app.lock: it restores a journalled change over a helper that hangs.
printf '{"primary": "wifi", "services": {"wifi": {"name": "Wi-Fi", "values": {}}}, "faults": [{"op": "*", "kind": "hang"}]}\n' \
  >"$work/network.json"
printf '{"service": {"id": "wifi", "name": "Wi-Fi"}, "applied": {}}' >"$data/proxy-restore.dat"
chmod 600 "$data/proxy-restore.dat"
person+=(KESTRUNE_HELPER_LOG="$work/helper.log")
client --recover-proxy >"$work/recovery.log" 2>&1 &
recovery=$!
pids+=($recovery)
# Its request is with the helper once the helper noted it; it holds app.lock from before. (Not
# tried with a lock of our own: that could take app.lock from under the recovery.)
asked_helper() { grep -q '"op"' "$work/helper.log" 2>/dev/null; }
within 10 asked_helper || fail "the recovery never asked the helper: $(cat "$work/recovery.log")"
! flock -n "$data/app.lock" true || fail "the recovery does not hold app.lock"

started=$(date +%s%N)
client "${window[@]}" >"$work/boxed.log" 2>&1 &
boxed=$!
pids+=($boxed)
box_text() { text=$(probe "$boxed" box); }
within 20 box_text || fail "the start beside the recovery showed no box: $(cat "$work/boxed.log")"
waited_ms=$((($(date +%s%N) - started) / 1000000))
[ "$text" = "Kestrune 已在运行，或正在恢复系统代理。" ] || fail "the box says: $text"
rc=0
ends_within 10 "$boxed" || fail "the boxed start did not end once its box was closed"
wait "$boxed" || rc=$?
[ $rc = 1 ] || fail "the boxed start ended with $rc"
# It waited for an answer before it gave up: nothing but the recovery held the lock.
[ "$waited_ms" -ge 2000 ] || fail "the box came after only $waited_ms ms, before the answer could come"
kill -0 "$recovery" || fail "the recovery ended: $(cat "$work/recovery.log")"
echo "second start: the hidden window showed and the start ended with 0 (twice); beside a recovery the box came after $waited_ms ms and the start ended with 1"
