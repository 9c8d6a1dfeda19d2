# Sourced by the Wine tests that read the client's message boxes on a
# virtual display. Expects a `fail` function and the variables the caller
# uses for cleanup: xvfb_pid, app_pid.

# Starts an Xvfb of our own on a free display numbered from $1 (within 400)
# and exports DISPLAY; sets xvfb_pid. Fails after five tries.
start_xvfb() {
  local base=$1 display ok
  for _ in 1 2 3 4 5; do
    display=:$((base + RANDOM % 400))
    Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    ok=""
    for _ in $(seq 1 50); do
      if DISPLAY=$display xdotool getdisplaygeometry >/dev/null 2>&1; then ok=1; break; fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -n "$ok" ]; then export DISPLAY=$display; return 0; fi
    kill "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
  done
  fail "could not start Xvfb"
}

# Waits up to $2 tenths of a second for a window titled exactly $1 while
# the program $app_pid runs; prints its id (empty when none came).
find_box() {
  local title=$1 tries=$2 wid=""
  for _ in $(seq 1 "$tries"); do
    wid=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n1)
    [ -n "$wid" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$wid"
}

# Photographs the screen into $2, presses Return in box $1 until the
# program $app_pid ends, and sets box_rc to its exit status.
answer_box() {
  local wid=$1 shot=$2 title=$3
  sleep 0.5  # let the box paint before the screenshot
  import -window root "$shot" >/dev/null 2>&1 || echo "note: screenshot failed"
  for _ in $(seq 1 100); do
    xdotool windowfocus "$wid" >/dev/null 2>&1
    xdotool key --window "$wid" Return >/dev/null 2>&1
    xdotool key Return >/dev/null 2>&1
    for _ in $(seq 1 10); do
      if ! kill -0 "$app_pid" 2>/dev/null; then break 2; fi
      sleep 0.1
    done
  done
  if kill -0 "$app_pid" 2>/dev/null; then fail "\"$title\" box did not close on Return"; fi
  wait "$app_pid"
  box_rc=$?
  app_pid=""
}
