#!/usr/bin/env bash
# The development run end to end on a private display: the stand-ins start, the client pairs
# through the service's page, shows the connected dashboard, carries traffic through the system
# proxy, ends through the application's quit command and leaves the system proxy as it found it.
# scripts/devrun checks each of these itself and fails on the first that does not hold.
#
#   test_dev_run.sh BINARY_DIR
set -euo pipefail
binary_dir=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# A run folder of its own, so that two test runs in one tree keep apart; kept when the run fails.
run=$(mktemp -d "$binary_dir/devrun-test.XXXXXX")
trap 'status=$?; if [ $status = 0 ]; then rm -rf "$run"; else echo "run folder kept: $run" >&2; fi' EXIT

# Any free port, so that a development run of the person's own can go on at the same time.
"$source_dir/scripts/devrun" --headless --build "$binary_dir" --run-dir "$run" --port 0

# The picture shows the window, not an empty screen (a window left withdrawn would give one).
colours=$(identify -format '%k' "$run/screenshot.png")
if [ "$colours" -le 16 ]; then
  echo "the screenshot has only $colours colours: no window on it" >&2
  exit 1
fi
