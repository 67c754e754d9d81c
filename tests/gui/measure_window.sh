#!/usr/bin/env bash
# Figures of the window process on a private X display, each beside its reference. First a
# measuring development run (scripts/devrun --measure): the window's resident memory connected and
# after its dialogs against bare Tk, the guard's, the window hidden and connected. Then the start
# to the window's map, timed on the X server's map event (gui_measure_map), in turns with a bare
# Tk interpreter showing the same texts in the same fonts (those the measuring run read from the
# window once it showed its pairing code) and an image, as the window shows its mark, and with the
# texts alone; then the idle CPU; then the benchmarks (gui_bench_window,
# bench_guard, bench_telemetry, bench_ui_node_picker, when the build has them). Ends with a table:
# each goal's figure beside its reference.
# Usage: tests/gui/measure_window.sh BUILD_DIR [IDLE_SECONDS [HIDDEN_SECONDS [STARTS]]]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
idle=${2:-20}
hidden=${3:-60}
starts=${4:-10}
client="$build/src/kestrune"
[ -x "$client" ] || { echo "no client at $client" >&2; exit 1; }

work=$(mktemp -d)
pids=()
xvfb=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$top/scripts/devrun" --measure --build "$build" --port 0 --run-dir "$work/devrun" --hidden-seconds "$hidden" \
  >"$work/devrun.out" 2>&1 || { cat "$work/devrun.out" >&2; exit 1; }
sed -n 's/^devrun \[[ 0-9.]*s\] \(resident\|  \|guard process\|hidden\|after opening\)/\1/p' "$work/devrun.out"
declare -A figure=()
while read -r name value; do figure[$name]=$value; done < <(sed -n 's/^devrun \[[ 0-9.]*s\] figure //p' "$work/devrun.out")

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"
mkdir -p "$work/home"
export HOME="$work/home"
# No helper or core is found from here: a start's automatic connect fails at once.
cd "$work"

# The bare interpreter of the start: the window's texts (file $1), each a themed label in its
# font, and with a second argument one photo image of the mark's size as well. The first photo
# image a Tk program shows on an X display allocates the toolkit's colour table, one server round
# trip per shade (about 12 ms here); the window shows its mark, so the fair reference shows one
# image too. The platforms of the product draw images without that table.
cat >"$work/start-reference.tcl" <<'EOF'
wm title . bare-tk
encoding system utf-8
set texts [open [lindex $argv 0]]
fconfigure $texts -encoding utf-8
set i 0
while {[gets $texts line] >= 0} {
    lassign $line family size weight text
    pack [ttk::label .l[incr i] -text $text -font [list $family $size $weight]] -anchor w
}
close $texts
if {[llength $argv] > 1} {
    set mark [image create photo -width 54 -height 54]
    $mark put #0b7a6d -to 0 0 54 54
    pack [ttk::label .mark -image $mark] -anchor w
}
EOF
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "") }'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
# The start to the map, in turns: the client, the bare interpreter with the window's texts and
# its image, and the same with the texts alone.
map_timer="$build/tests/gui_measure_map"
title="Kestrune · 开发版"
texts="$work/devrun/texts-unpaired"
if [ -x "$map_timer" ]; then
  for who in client bare bare_texts; do : >"$work/starts-$who"; done
  for i in $(seq 0 "$starts"); do
    client_line=$("$map_timer" "$title" "$client") || { echo "the window never showed" >&2; exit 1; }
    bare_line=$("$map_timer" bare-tk wish8.6 "$work/start-reference.tcl" "$texts" image) ||
      { echo "the bare interpreter never showed" >&2; exit 1; }
    texts_line=$("$map_timer" bare-tk wish8.6 "$work/start-reference.tcl" "$texts") ||
      { echo "the bare interpreter never showed" >&2; exit 1; }
    [ "$i" = 0 ] && continue  # the first turn warms the caches
    echo "$client_line" >>"$work/starts-client"
    echo "$bare_line" >>"$work/starts-bare"
    echo "$texts_line" >>"$work/starts-bare_texts"
  done
  for who in client bare bare_texts; do
    for name in map_ms user_ms sys_ms minor_faults; do
      figure[start_${who}_$name]=$(field "$name" <"$work/starts-$who" | median)
    done
  done
  for who in bare bare_texts; do
    figure[start_ratio_$who]=$(awk -v a="${figure[start_client_map_ms]}" -v b="${figure[start_${who}_map_ms]}" \
      'BEGIN { printf "%.2f", a / b }')
  done
  described() {
    echo "${figure[start_$1_map_ms]} ms (user ${figure[start_$1_user_ms]} ms, system" \
      "${figure[start_$1_sys_ms]} ms, ${figure[start_$1_minor_faults]} minor faults)"
  }
  echo "start to the window's map, median of $starts, each up to its kill at the map: the window" \
    "$(described client); bare Tk with the same texts and an image $(described bare); with the texts" \
    "alone $(described bare_texts)"
else
  echo "no $map_timer (a build with KESTRUNE_BENCH has it): the start is not measured"
fi

# Idle CPU of a window left to itself (its automatic connect fails: no service answers).
"$client" >/dev/null 2>&1 &
pid=$!
pids+=("$pid")
for _ in $(seq 2000); do
  xwininfo -name "$title" 2>/dev/null | grep -q 'IsViewable' && break
  sleep 0.005
done
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sleep 3 # let the automatic connect attempt settle
t0=$(ticks "$pid")
sleep "$idle"
t1=$(ticks "$pid")
hz=$(getconf CLK_TCK)
cpu=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$idle" 'BEGIN { printf "%.2f", 100 * d / hz / s }')
echo "idle CPU over ${idle} s: ${cpu} % of one core"
kill "$pid"

# The benchmarks' counters, as "BENCHMARK COUNTER VALUE" lines.
counters() {  # program, filter
  "$1" --benchmark_filter="$2" 2>/dev/null |
    awk '/^BM_/ { name = $1; sub(/\/.*/, "", name); for (i = 2; i <= NF; i++) if ($i ~ /=/) {
      split($i, kv, "="); v = kv[2]; m = 1
      if (v ~ /k$/) m = 1e3; if (v ~ /M$/) m = 1e6; if (v ~ /m$/) m = 1e-3; if (v ~ /u$/) m = 1e-6
      sub(/[kMmu]$/, "", v); print name, kv[1], v * m } }
      /^BM_/ && $3 ~ /^(ns|us|ms)$/ { name = $1; sub(/\/.*/, "", name); print name, "time_" $3, $2 }'
}
declare -A bench=()
run_bench() {  # program, filter
  if [ -x "$1" ]; then
    while read -r name counter value; do bench[$name.$counter]=$value; done < <(counters "$1" "$2")
  else
    echo "no $1 (a build with KESTRUNE_BENCH has it): its goals are not measured"
  fi
}
run_bench "$build/tests/gui_bench_window" 'BM_(ReadyToStatus|QuitToRestored|StartToConnected/woken)'
run_bench "$build/bench/bench_guard" 'BM_(GuardToReady|SpeedTestCatalogue)'
run_bench "$build/bench/bench_telemetry" 'BM_GuardAccessLine'
run_bench "$build/bench/bench_ui_node_picker" 'BM_PickerRefreshNothingNew'

row() { printf '%-70s %-16s %s\n' "$1" "${2:-—}" "$3"; }
fmt() { [ -n "${1:-}" ] && awk -v v="$1" -v u="$2" -v p="${3:-1}" 'BEGIN { printf "%.*f%s", p, v, u }'; }
echo
row "goal" "figure" "reference"
row "1 guard start to its ready line (median), against the bare core" \
  "$(fmt "${bench[BM_GuardToReady.ratio]:-}" "×" 2)" \
  "≤ 1.5× ($(fmt "${bench[BM_GuardToReady.ready_ms]:-}" " ms") against $(fmt "${bench[BM_GuardToReady.reference_ms]:-}" " ms"))"
row "1 whole-catalogue speed test per node, against the in-process one" \
  "$(fmt "${bench[BM_SpeedTestCatalogue.ratio]:-}" "×" 2)" \
  "≤ 1.5× ($(fmt "${bench[BM_SpeedTestCatalogue.per_node_ms]:-}" " ms") against $(fmt "${bench[BM_SpeedTestCatalogue.reference_per_node_ms]:-}" " ms"))"
row "2 start with a stored session to \"已连接 · …\" (median)" \
  "$(fmt "${bench[BM_StartToConnected.median_ms]:-}" " ms")" "≤ 100 ms (in process: toolkit, window, connect)"
row "3 start to the window's map (median), against bare Tk with its texts and image" \
  "${figure[start_ratio_bare]:-}×" "≤ 1.2× (${figure[start_client_map_ms]:-} ms against ${figure[start_bare_map_ms]:-} ms)"
row "3   the same, bare Tk showing the texts alone" "${figure[start_ratio_bare_texts]:-}×" \
  "(for reference: without the photo colour table, ${figure[start_bare_texts_map_ms]:-} ms)"
row "4 connected, before any dialog, against bare Tk with the same texts" "${figure[connected_ratio]:-}×" "≤ 1.2×"
# The window has drawn the dialogs' texts: the bare interpreter draws them too, in windows it
# closes, and keeps their glyphs' font file pages as the window does.
row "4 after every dialog, against bare Tk that showed the same texts" "${figure[dialogs_ratio_shown]:-}×" "≤ 1.2×"
row "4   the same, bare Tk showing the main window's texts only" "${figure[dialogs_ratio]:-}×" \
  "(for reference: without the dialogs' glyph pages)"
row "5 allocations per access line on its way to the ring" \
  "$(fmt "${bench[BM_GuardAccessLineToRing.allocs]:-}" "" 2)" \
  "0 ($(fmt "${bench[BM_GuardAccessLineToRing.time_ns]:-}" " ns") a line; general decoder $(fmt "${bench[BM_GuardAccessLineDecoded.allocs]:-}" "" 2), $(fmt "${bench[BM_GuardAccessLineDecoded.time_ns]:-}" " ns"))"
row "5 picker refresh with nothing new" "$(fmt "${bench[BM_PickerRefreshNothingNew.time_us]:-}" " µs")" \
  "(every 200 ms while the picker is open)"
row "  guard's ready line to \"已连接 · …\" (median)" "$(fmt "${bench[BM_ReadyToStatus.median_ms]:-}" " ms")" "≤ 5 ms (held)"
row "  quit to the system proxy restored (median)" "$(fmt "${bench[BM_QuitToRestored.median_ms]:-}" " ms")" "≤ 30 ms (held)"
row "  CPU hidden and connected over $hidden s" "${figure[hidden_cpu_percent]:-} %" "≤ 0.05 % of one core (held)"
row "  counter queries, usage requests while hidden" \
  "${figure[hidden_counter_queries]:-?}, ${figure[hidden_usage_requests]:-?}" "0, 0 (held)"
row "  growth over 50 open/close cycles (the worst dialog)" "${figure[dialog_cycles_growth_mib]:-} MiB" "< 0.1 MiB (held)"
row "  guard process resident memory" "${figure[guard_rss_mib]:-} MiB" "the guard executable, not the client as guard"
