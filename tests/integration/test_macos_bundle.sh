#!/usr/bin/env bash
# The macOS application bundle that scripts/package-macos assembles from this development tree:
# its Info.plist read by a real plist parser, its icon file, its layout, and the client started
# from inside it as the system starts a bundle (its executable, with "/" as the working folder),
# where it must find its version, its core and its helper in the bundle's resources and nowhere
# else.
#
#   test_macos_bundle.sh BINARY_DIR
set -euo pipefail
binary_dir=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/integration/shell_support.sh"
test_folder bundle-test

app=$("$source_dir/scripts/package-macos" --build "$binary_dir" --out "$work/package" 2>"$work/package.log" | tail -n 1) ||
  fail "package-macos failed: $(cat "$work/package.log")"
[ "$app" = "$work/package/Kestrune.app" ] || fail "package-macos names $app"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$binary_dir/CMakeCache.txt")

python3 - "$app" "$version" <<'PY' || fail "the bundle's Info.plist or icon is not as it should be"
import plistlib, struct, sys
from pathlib import Path

app, version = Path(sys.argv[1]), sys.argv[2]
with open(app / "Contents/Info.plist", "rb") as f:
    info = plistlib.load(f)
expected = {
    "CFBundleExecutable": "Kestrune", "CFBundleName": "Kestrune", "CFBundleDisplayName": "Kestrune",
    "CFBundleIdentifier": "com.kestrune.client", "CFBundlePackageType": "APPL",
    "CFBundleShortVersionString": version, "CFBundleVersion": version,
    "LSMinimumSystemVersion": "11.0", "NSHighResolutionCapable": True, "CFBundleIconFile": "Kestrune",
}
wrong = {k: (info.get(k), v) for k, v in expected.items() if info.get(k) != v}
assert not wrong, f"Info.plist: {wrong}"
assert (app / "Contents/PkgInfo").read_bytes() == b"APPL????"

# The icon file: a big-endian length-prefixed list of PNG images, each at its type's size.
SIZES = {b"icp4": 16, b"icp5": 32, b"icp6": 64, b"ic07": 128, b"ic08": 256, b"ic11": 32, b"ic12": 64, b"ic13": 256}
data = (app / "Contents/Resources" / (info["CFBundleIconFile"] + ".icns")).read_bytes()
magic, total = struct.unpack(">4sI", data[:8])
assert magic == b"icns" and total == len(data), "not an icns file"
seen, at = {}, 8
while at < total:
    kind, length = struct.unpack(">4sI", data[at:at + 8])
    image = data[at + 8:at + length]
    assert length > 8 and at + length <= total, f"entry {kind} runs past the end"
    if kind in SIZES:
        assert image[:8] == b"\x89PNG\r\n\x1a\n", f"{kind} is not a PNG"
        width, height = struct.unpack(">II", image[16:24])
        assert (width, height) == (SIZES[kind],) * 2, f"{kind} is {width}x{height}"
        seen[kind] = image
    at += length
assert set(seen) == set(SIZES), f"icon sizes: {sorted(seen)}"
print("icns:", ", ".join(f"{k.decode()} {SIZES[k]}px" for k in SIZES))
PY

for f in MacOS/Kestrune MacOS/Kestrune-Guard Resources/core/xray Resources/core/Kestrune-MacHelper; do
  [ -x "$app/Contents/$f" ] || fail "the bundle has no executable $f"
done
for f in Resources/core/geoip.dat Resources/core/geosite.dat; do
  [ -s "$app/Contents/$f" ] || fail "the bundle has no $f"
done
[ "$(cat "$app/Contents/Resources/version.txt")" = "$version" ] || fail "version.txt says $(cat "$app/Contents/Resources/version.txt")"

# --- Started as the system starts a bundle. The stand-in helper notes every request it gets.
private_display "$work"
mkdir -p "$work/home"
printf '#!/bin/sh\necho "$1" >>%q\n' "$work/opened" >"$work/browser"
chmod +x "$work/browser"
person=(env DISPLAY="$display" XAUTHORITY="$xauthority" HOME="$work/home" BROWSER="$work/browser"
  KESTRUNE_HELPER_LOG="$work/helper.log" KESTRUNE_HELPER_STATE="$work/network.json"
  KESTRUNE_HELPER_KEYCHAIN="$work/keychain.json")
start_bundle() { # the bundle; the client's process id is $!
  (cd / && exec "${person[@]}" "$1/Contents/MacOS/Kestrune") >>"$work/client.log" 2>&1 &
}
probe() { "${person[@]}" wish8.6 "$source_dir/scripts/devrun-probe.tcl" "$@" 2>/dev/null; }
title_is() { [ "$(probe "$client" title)" = "$1" ]; }
status_is() { [ "$(probe "$client" status)" = "$1" ]; }
session_read() { grep -q "^keychain read .*/session.dat$" "$work/helper.log" 2>/dev/null; }
quit() {
  probe "$client" quit
  ends=0
  timeout 20 tail --pid="$client" -f /dev/null || fail "the bundled client did not quit"
  wait "$client" || ends=$?
  [ $ends = 0 ] || fail "the bundled client ended with $ends"
}

start_bundle "$app"
client=$!
pids+=($client)
# The version is the bundle's own: a development run would say "开发版".
within 20 title_is "Kestrune · $version" || fail "the bundled client's title: $(probe "$client" title)"
# The connection reads the session through the helper only after it found the core: both are
# the bundle's, since nothing under "/" could serve.
within 20 session_read || fail "the bundle's helper never read the session: $(probe "$client" status)"
! status_is "未找到 Xray 内核。" || fail "the bundled client did not find its core"
quit

# --- The same bundle without its core: the client looked nowhere else.
cp -a "$app" "$work/coreless.app"
rm "$work/coreless.app/Contents/Resources/core/xray"
start_bundle "$work/coreless.app"
client=$!
pids+=($client)
within 20 status_is "未找到 Xray 内核。" || fail "without the bundle's core the status says: $(probe "$client" status)"
quit
echo "bundle: Info.plist, icon and layout as expected; started from inside it, the client found its version $version, core and helper there"
