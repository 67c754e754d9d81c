# Shell support of the tests that run the client on an X server of their own. Sourced; the test
# defines `fail` and the array `pids` of processes it ends on exit.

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
