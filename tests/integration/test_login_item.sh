#!/usr/bin/env bash
# Starting with the system on the macOS family, with real processes on a private X server: the
# switch "开机自动启动" writes the user's launch agent, which Python's plistlib reads as launchd
# would; the client started with the agent's arguments (--background) connects with its window
# hidden from the first moment, and a second start brings the window; an agent naming another
# program shows as off and is replaced; an agent that cannot be written gives one box and
# leaves the switch off; switching off and the uninstall clean-up remove it.
#
# The client keeps the development run's layout (core and helper under its working folder) and
# is pointed at the stand-in service with --api, which launchd would not add: a bundle's own
# origin is the official one, whose port other tests on this machine share.
#
#   test_login_item.sh BINARY_DIR
set -euo pipefail
binary_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/integration/shell_support.sh"
test_folder login-item-test
client_exe=$(realpath "$binary_dir/src/kestrune")

private_display "$work"
run=$work/run
home=$work/home
agent=$home/Library/LaunchAgents/com.kestrune.client.plist
mkdir -p "$run/core" "$run/build/macos" "$home"
cp "$binary_dir/tools/core_standin/xray" "$source_dir/tools/core_standin/assets/geoip.dat" \
  "$source_dir/tools/core_standin/assets/geosite.dat" "$run/core/"
ln -s "$binary_dir/tools/mac_helper/Kestrune-MacHelper" "$run/build/macos/Kestrune-MacHelper"
printf '{"primary": "wifi", "services": {"wifi": {"name": "Wi-Fi", "automatic": false, "values": {}}}}\n' \
  >"$work/network.json"
printf '#!/bin/sh\nexit 0\n' >"$work/browser"
chmod +x "$work/browser"

# The service approves a pairing at its first poll, which comes after its 5 s interval.
"$binary_dir/tools/service/kestrune-service" --http-port 0 --auto-approve 1 \
  >"$work/service.out" 2>"$work/service.err" &
pids+=($!)
within 10 grep -qE '^ready http=[0-9]+' "$work/service.out" || fail "the service did not start: $(cat "$work/service.err")"
origin=http://127.0.0.1:$(sed -nE 's/^ready http=([0-9]+).*/\1/p' "$work/service.out")
"$binary_dir/tools/egress/egress" --log "$work/egress.log" >"$work/egress.out" 2>&1 &
pids+=($!)
within 10 grep -qE '^port [0-9]+' "$work/egress.out" || fail "the egress stand-in did not start"
egress_port=$(sed -n 's/^port //p' "$work/egress.out")
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$binary_dir/CMakeCache.txt"; }
hosts="$(cache_value KESTRUNE_ECHO_HOST)=127.0.0.1:$egress_port,$(cache_value KESTRUNE_SPEED_HOST)=127.0.0.1:$egress_port"

person=(env DISPLAY="$display" XAUTHORITY="$xauthority" HOME="$home" BROWSER="$work/browser"
  KESTRUNE_HELPER_STATE="$work/network.json" KESTRUNE_HELPER_KEYCHAIN="$work/keychain.json"
  KESTRUNE_CORE_HOSTS="$hosts")
# A client in a process of its own (`start ... &`), so that its process id is the client's.
start() {
  cd "$run"
  exec "${person[@]}" "$@" >>"$work/client.log" 2>&1
}
probe() { "${person[@]}" wish8.6 "$source_dir/scripts/devrun-probe.tcl" "$@" 2>/dev/null; }
connected() { [[ "$(probe "$1" status)" == 已连接\ ·\ * ]]; }
switched() { [ "$(probe "$1" switched main 开机自动启动)" = "$2" ]; }
ends_within() { timeout "$1" tail --pid="$2" -f /dev/null; }
quit() {
  probe "$1" quit
  ends_within 20 "$1" || fail "the client did not quit"
  wait "$1" || fail "the client ended with $?"
}
# Whether the agent is this client's, as launchd reads it: prints its arguments, one a line.
agent_arguments() {
  python3 - "$agent" "$client_exe" <<'PY'
import os, plistlib, stat, sys
path, client = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    agent = plistlib.load(f)
info = os.stat(path)
assert stat.S_IMODE(info.st_mode) == 0o644, oct(info.st_mode)
assert info.st_uid == os.getuid(), info.st_uid
assert agent["Label"] == "com.kestrune.client", agent
assert agent["RunAtLoad"] is True, agent
assert agent["ProgramArguments"] == [client, "--background"], agent["ProgramArguments"]
print("\n".join(agent["ProgramArguments"]))
PY
}

# --- An agent of another program: the switch is off; switched on, the agent becomes ours.
mkdir -p "$(dirname "$agent")"
python3 - "$agent" <<'PY'
import plistlib, sys
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"Label": "com.kestrune.client", "RunAtLoad": True,
                   "ProgramArguments": ["/Applications/Old Kestrune.app/Contents/MacOS/Kestrune", "--background"]}, f)
PY
start "$client_exe" --api "$origin" &
first=$!
pids+=($first)
within 30 connected "$first" || fail "the client did not connect: $(probe "$first" status)"
switched "$first" 0 || fail "an agent naming another program shows as on"
probe "$first" switch main 开机自动启动
within 5 switched "$first" 1 || fail "the switch did not turn on"
mapfile -t arguments < <(agent_arguments) || fail "the launch agent is not this client's"
quit "$first"

# --- Started as the agent says: hidden from the first moment, connected all the same.
start "${arguments[@]}" --api "$origin" &
hidden=$!
pids+=($hidden)
# Looked at until connected: never on the screen, not even for a moment.
looks=0
deadline=$(($(date +%s) + 30))
until connected "$hidden"; do
  kill -0 "$hidden" 2>/dev/null || fail "the hidden client ended: $(tail -n 5 "$work/client.log")"
  state=$(probe "$hidden" state || true)
  [ -z "$state" ] || looks=$((looks + 1))
  [ -z "$state" ] || [ "$state" = withdrawn ] || fail "a --background start's window was $state"
  [ "$(date +%s)" -le "$deadline" ] || fail "the hidden client did not connect: $(probe "$hidden" status)"
done
[ "$(probe "$hidden" state)" = withdrawn ] || fail "connected, the window is $(probe "$hidden" state)"
switched "$hidden" 1 || fail "the hidden client's switch is off"
# A second start brings the window, as always.
start "$client_exe" --api "$origin" &
second=$!
ends_within 20 "$second" || fail "the second start did not end"
wait "$second" || fail "the second start ended with $?"
within 5 eval '[ "$(probe "$hidden" state)" = normal ]' || fail "the second start left the window $(probe "$hidden" state)"

# --- Switched off: the agent goes.
probe "$hidden" switch main 开机自动启动
within 5 switched "$hidden" 0 || fail "the switch did not turn off"
[ ! -e "$agent" ] || fail "switched off, the agent is still there"

# --- An agents' folder that cannot take the agent: one box, the switch stays off.
rmdir "$(dirname "$agent")"
printf 'not a folder\n' >"$(dirname "$agent")"
probe "$hidden" switch main 开机自动启动
box=""
within 10 eval 'box=$(probe "$hidden" box)' || fail "a refused agent showed no box"
[[ "$box" == 无法设置开机自动启动* ]] || fail "the box says: $box"
within 5 switched "$hidden" 0 || fail "after the refusal the switch shows on"
rm "$(dirname "$agent")"

# --- On again, then the uninstall clean-up removes it.
probe "$hidden" switch main 开机自动启动
within 5 switched "$hidden" 1 || fail "the switch did not turn on again"
quit "$hidden"
[ -e "$agent" ] || fail "quitting removed the agent"
(cd "$run" && "${person[@]}" "$client_exe" --uninstall-cleanup) || fail "the uninstall clean-up failed"
[ ! -e "$agent" ] || fail "the uninstall clean-up left the agent"
echo "login item: the agent read by plistlib names $client_exe --background (mode 0644); started so, the window stayed withdrawn ($looks looks) and connected; another program's agent showed off and was replaced; a refused one gave a box; off and the clean-up removed it"
