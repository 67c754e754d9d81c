# Shell support of the tests that run the client's processes. Sourced once `binary_dir` is set.

# A folder of the test's own in the build tree, `work`, so that two test runs keep apart; it is
# removed when the test passes and kept when it fails. The processes (or process groups) in
# `pids` are ended on the way out.
test_folder() {
  work=$(mktemp -d "$binary_dir/$1.XXXXXX")
  pids=()
  trap finish EXIT
}
finish() {
  local status=$? pid
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
  if [ $status = 0 ]; then rm -rf "$work"; else echo "test folder kept: $work" >&2; fi
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Waits up to $1 seconds for the command $2... to succeed.
within() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -le "$deadline" ] || return 1
    sleep 0.2
  done
}

# A private X server with a cookie, as the toolkit's send mechanism needs, its files in folder
# $1. Sets `display` and XAUTHORITY's file `xauthority`.
private_display() {
  local folder=$1 cookie
  xauthority=$folder/xauthority
  (umask 077 && : >"$xauthority")
  cookie=$(openssl rand -hex 16)
  xauth -q -f "$xauthority" add :0 . "$cookie"
  Xvfb -displayfd 3 -auth "$xauthority" -nolisten tcp -screen 0 1024x640x24 3>"$folder/display" \
    >"$folder/xvfb.log" 2>&1 &
  pids+=($!)
  within 10 grep -qE '^[0-9]+$' "$folder/display" || fail "Xvfb did not start"
  display=:$(cat "$folder/display")
  xauth -q -f "$xauthority" add "$display" . "$cookie"
}
