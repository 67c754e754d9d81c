#!/usr/bin/env bash
# Figures of the window process on a private X display: start to window shown and idle CPU, with a
# bare Tk interpreter showing one window as the reference; then its resident memory unpaired and
# connected against bare Tk, from a measuring development run (scripts/devrun --measure).
# Usage: tests/gui/measure_window.sh BUILD_DIR [IDLE_SECONDS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
idle=${2:-20}
client="$build/src/kestrune"
[ -x "$client" ] || { echo "no client at $client" >&2; exit 1; }

work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"

now_ms() { date +%s%3N; }
# Waits until a top-level window with this exact title is viewable.
wait_shown() {
  for _ in $(seq 2000); do
    xwininfo -name "$1" 2>/dev/null | grep -q 'IsViewable' && return 0
    sleep 0.005
  done
  return 1
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

mkdir -p "$work/home"
start=$(now_ms)
HOME="$work/home" "$client" >/dev/null 2>&1 &
pid=$!
pids+=("$pid")
wait_shown "Kestrune · 开发版" || { echo "the window never showed" >&2; exit 1; }
shown=$(( $(now_ms) - start ))

sleep 3  # let the automatic connect attempt settle
t0=$(ticks "$pid")
sleep "$idle"
t1=$(ticks "$pid")
hz=$(getconf CLK_TCK)
cpu=$(awk -v d=$(( t1 - t0 )) -v hz="$hz" -v s="$idle" 'BEGIN { printf "%.2f", 100 * d / hz / s }')

# A bare interpreter showing one label: prints "start-ms".
bare_figures() {  # title, label font
  printf 'wm title . %s\nlabel .l -text 代理工作台 -font %s\npack .l\n' "$1" "$2" > "$work/$1.tcl"
  local begin
  begin=$(now_ms)
  wish "$work/$1.tcl" >/dev/null 2>&1 &
  local bare=$!
  wait_shown "$1"
  local ms=$(( $(now_ms) - begin ))
  echo "$ms"
  kill "$bare"  # this runs in a subshell, out of reach of the cleanup
}
read -r bare_ms < <(bare_figures bare TkDefaultFont)
read -r bare_cjk_ms < <(bare_figures bare-cjk "{{Noto Sans CJK SC} 10}")

echo "start to window shown: ${shown} ms (bare Tk ${bare_ms} ms, bare Tk with the CJK font ${bare_cjk_ms} ms)"
echo "idle CPU over ${idle} s: ${cpu} % of one core"
kill "$pid"
"$top/scripts/devrun" --measure --build "$build" --port 0 --run-dir "$work/devrun" 2>&1 |
  sed -n 's/^devrun \[[ 0-9.]*s\] \(resident\|  \)/\1/p'
