#!/usr/bin/env bash
# Figures of the window process on a private X display: start to window shown and idle CPU, with a
# bare Tk interpreter showing one window as the reference; then its resident memory unpaired and
# connected against bare Tk, the guard's, the window hidden and connected, and its memory after its
# dialogs, from a measuring development run (scripts/devrun --measure); then the window benchmarks
# (gui_bench_window, when the build has them). Ends with a table: each goal's figure beside its
# reference.
# Usage: tests/gui/measure_window.sh BUILD_DIR [IDLE_SECONDS [HIDDEN_SECONDS]]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
idle=${2:-20}
hidden=${3:-60}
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
"$top/scripts/devrun" --measure --build "$build" --port 0 --run-dir "$work/devrun" --hidden-seconds "$hidden" \
  >"$work/devrun.out" 2>&1 || { cat "$work/devrun.out" >&2; exit 1; }
sed -n 's/^devrun \[[ 0-9.]*s\] \(resident\|  \|guard process\|hidden\|after opening\)/\1/p' "$work/devrun.out"
declare -A figure=()
while read -r name value; do figure[$name]=$value; done < <(sed -n 's/^devrun \[[ 0-9.]*s\] figure //p' "$work/devrun.out")

# The benchmarks' medians, by name.
declare -A median=()
bench="$build/tests/gui_bench_window"
if [ -x "$bench" ]; then
  while read -r name value; do median[$name]=$value; done < <(
    "$bench" --benchmark_filter='BM_(ReadyToStatus|QuitToRestored|StartToConnected/woken)' 2>/dev/null |
      sed -n 's/^BM_\([A-Za-z]*\).*median_ms=\([0-9.]*\).*/\1 \2/p')
else
  echo "no $bench (a build with KESTRUNE_BENCH has it): the timing goals are not measured"
fi
row() { printf '%-68s %-14s %s\n' "$1" "${2:-—}" "$3"; }
fmt() { [ -n "${1:-}" ] && awk -v v="$1" -v u="$2" 'BEGIN { printf "%.1f%s", v, u }'; }
echo
row "goal" "figure" "reference"
row "1 guard's ready line to \"已连接 · …\" (median)" "$(fmt "${median[ReadyToStatus]:-}" " ms")" "≤ 5 ms"
row "2 start with a stored session to \"已连接 · …\" (median)" "$(fmt "${median[StartToConnected]:-}" " ms")" \
  "≤ 300 ms (in process: toolkit, window, connect)"
row "3 quit to the system proxy restored (median)" "$(fmt "${median[QuitToRestored]:-}" " ms")" "≤ 30 ms"
row "4 CPU hidden and connected over $hidden s" "${figure[hidden_cpu_percent]:-} %" "≤ 0.05 % of one core"
row "4 counter queries, usage requests while hidden" \
  "${figure[hidden_counter_queries]:-?}, ${figure[hidden_usage_requests]:-?}" "0, 0"
row "5 connected, before any dialog, against bare Tk with the same texts" "${figure[connected_ratio]:-}×" "≤ 1.3×"
# The window has drawn the dialogs' texts: the bare interpreter draws them too, in windows it
# closes, and keeps their glyphs' font file pages as the window does.
row "5 after every dialog, against bare Tk that showed the same texts" "${figure[dialogs_ratio_shown]:-}×" "≤ 1.3×"
row "5   the same, bare Tk showing the main window's texts only" "${figure[dialogs_ratio]:-}×" \
  "(for reference: without the dialogs' glyph pages)"
row "5 growth over 50 open/close cycles (the worst dialog)" "${figure[dialog_cycles_growth_mib]:-} MiB" "< 0.1 MiB"
row "6 guard process resident memory" "${figure[guard_rss_mib]:-} MiB" "Kestrune-Guard (7.1 MiB; the client as guard 10.5)"
