#!/usr/bin/env bash
# The update card and the installer hand-off of a packaged Kestrune.exe under Wine, run by the
# Windows lane inside its throw-away prefix and display:
#
#   tests/windows/update_handoff.sh PACKAGED_EXE RECORDER_EXE DEV_BUILD SCREENSHOT PORT
#
# A packaged client (version.txt 1.2.3 beside it, built with the official origin
# https://127.0.0.1:PORT) checks the stand-in service's HTTPS face there, downloads and verifies release 1.2.4 and shows it ready; the card is kept as a
# picture, then "立即安装" is pressed. PowerShell, which Wine lacks, is replaced where the hand-off
# looks for it by a recorder that notes whether the client's app.lock and installer mutex were
# already free and what it was asked to run. Exit status 0 when all of that held.
set -euo pipefail
exe=$1 recorder=$2 dev=$3 shot=$4 port=$5
say() { printf 'update-handoff: %s\n' "$*" >&2; }
die() {
    say "FAILED: $*"
    exit 1
}
[ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX/drive_c" ] || die "no Wine prefix to work in"
[ -n "${DISPLAY:-}" ] || die "no display"

# Outside the prefix: the toolkit does not find its scripts in a folder inside it.
work=$(mktemp -d /tmp/kestrune-update.XXXXXX)
service_pid="" client_pid=""
cleanup() {
    [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null || true
    [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
    if [ -n "${KEEP_UPDATE_HANDOFF:-}" ]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The packaged install folder.
install=$work/install
mkdir -p "$install"
cp "$exe" "$install/Kestrune.exe"
cp -r "$(dirname "$exe")/lib" "$install/lib"
printf '1.2.3\n' >"$install/version.txt"

# PowerShell's place in the prefix's Windows folder.
shell_dir=$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0
mkdir -p "$shell_dir"
rm -f "$shell_dir/handoff-record.txt"
cp "$recorder" "$shell_dir/powershell.exe"

# The origin is fixed in the build; another run on this machine may hold its port for a while.
for _ in $(seq 60); do
    "$dev/tools/service/kestrune-service" --http-port -1 --https-port "$port" --release-version 1.2.4 \
        --testca "$dev/testca" >"$work/service.out" 2>"$work/service.err" &
    service_pid=$!
    for _ in $(seq 100); do
        grep -q '^ready ' "$work/service.out" && break
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "^ready http=0 https=$port" "$work/service.out" && break
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
    grep -q 'Address already in use' "$work/service.err" || break
    sleep 1
done
[ -n "$service_pid" ] || die "the service did not start on port $port: $(cat "$work/service.err")"

wine "$install/Kestrune.exe" >"$work/client.log" 2>&1 &
client_pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Kestrune · 1\.2\.3$' | head -n 1) ||
    die "the packaged window did not show"

# Ready once the verified installer is in the data folder and the card has been drawn.
installer=""
for _ in $(seq 600); do
    installer=$(find "$WINEPREFIX/drive_c/users" -path '*/Kestrune-Proxy/Kestrune-Setup-1.2.4-x64.exe' 2>/dev/null |
        head -n 1)
    [ -n "$installer" ] && break
    kill -0 "$client_pid" 2>/dev/null || die "the client ended: $(cat "$work/client.log")"
    sleep 0.1
done
[ -n "$installer" ] || die "no verified installer arrived in the data folder"
! ls "$(dirname "$installer")"/*.part >/dev/null 2>&1 || die "a partial download was left behind"
sleep 1.5
mkdir -p "$(dirname "$shot")"
import -window "$window" "$shot" || die "no screenshot of the window"
say "ready; picture of the card: $shot"

# "立即安装" is the lowest Primary (teal) button of the window: press it where it is drawn.
import -window root -depth 8 "rgb:$work/screen.rgb" || die "no picture of the screen"
read -r width height < <(xdotool getdisplaygeometry)
point=$(python3 - "$work/screen.rgb" "$width" "$height" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
width, height = int(sys.argv[2]), int(sys.argv[3])
teal = []
for y in range(height):
    row = data[y * width * 3:(y + 1) * width * 3]
    for x in range(width):
        r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
        if abs(r - 0x08) < 6 and abs(g - 0x77) < 6 and abs(b - 0x6a) < 6:
            teal.append((x, y))
if not teal:
    sys.exit(1)
bottom = max(y for _, y in teal)
button = [(x, y) for x, y in teal if y > bottom - 30]
xs = [x for x, _ in button]
ys = [y for _, y in button]
print((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)
PY
) || die "no install button on the screen"
xdotool mousemove --sync ${point% *} ${point#* } click 1
say "pressed 立即安装 at $point"

status=0
timeout 60 bash -c "while kill -0 $client_pid 2>/dev/null; do sleep 0.1; done" || die "the client did not end"
wait "$client_pid" || status=$?
client_pid=""
[ "$status" = 0 ] || die "the client ended with status $status: $(cat "$work/client.log")"
for _ in $(seq 100); do [ -s "$shell_dir/handoff-record.txt" ] && break; sleep 0.1; done
record=$shell_dir/handoff-record.txt
[ -s "$record" ] || die "the hand-off started nothing"
grep -qx 'app_lock free' "$record" || die "the hand-off started while app.lock was held: $(cat "$record")"
grep -qx 'mutex free' "$record" || die "the hand-off started while the installer mutex was held: $(cat "$record")"
mapfile -t args < <(sed -n 's/^arg //p' "$record")
[ "${#args[@]}" = 4 ] && [ "${args[0]}" = -NoProfile ] && [ "${args[1]}" = -NonInteractive ] &&
    [ "${args[2]}" = -EncodedCommand ] || die "PowerShell was started with: ${args[*]}"
windows_installer=$(winepath -w "$installer")
digest=$(sha256sum "$installer" | cut -d' ' -f1)
python3 - "${args[3]}" "$windows_installer" "$digest" <<'PY' || die "the encoded command is not the hand-off of the verified installer"
import base64, sys
script = base64.b64decode(sys.argv[1], validate=True).decode("utf-16-le")
installer, digest = sys.argv[2], sys.argv[3]
quoted = "'" + installer.replace("'", "''") + "'"
for needed in ("$file = " + quoted, "$restart = $true", "'" + digest + "'", "Start-Process -FilePath $file"):
    if needed not in script:
        print("missing: " + needed, file=sys.stderr)
        print(script, file=sys.stderr)
        sys.exit(1)
PY
say "handed over with restart after the locks were released: $windows_installer"
