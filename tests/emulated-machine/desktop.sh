# The program's session in the emulated machine, sourced by session.sh once
# the camera, the rig feeder and the board are up (it uses that script's
# $build, $run, $out, $control, pass, fail, abort and wait_for).
#
# A person's desktop: Xvfb and openbox. The unmodified ranvelt from the
# build is worked through synthesized input (xdotool) as a user would:
#   1. calibration: "Configure Laser", "Calibrate", and the distance dialog
#      answered 70, 100 and 130 cm, the rig's calibration object moved there
#      while the dialog is open; in the dialog after the third sweep the
#      main window is closed through the window manager;
#   2. a scan of the tilted plane from that calibration.dat by a new start
#      of the program: "Configure Laser", "Start Scan"; Output2 is taken
#      once a sweep has ended, the log is copied, and the window is closed
#      in the middle of a later sweep.
# The log is read through the clipboard (select all, copy). What is found
# goes to $out for the host's checks (machine-check).

export DISPLAY=:1 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory XDG_RUNTIME_DIR=/tmp/xdg
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
program="$build/app/ranvelt"
distances=(70 100 130)
scene=tilted
close_limit=20  # s, from the window's close to the end of the program
# The camera's rate as the program logs it: the DV timings' rate, truncated.
fps=$(v4l2-ctl -d /dev/video0 --get-dv-timings | sed -n 's/.*(\([0-9]*\)\.[0-9]* frames per second).*/\1/p')
printf "distances %s\nscene %s\nrate %s\nsize %s %s\nformat %s\nstamps %s\n" "${distances[*]}" "$scene" \
  "$fps" "$width" "$height" "$format" "$stamps" >"$out/plan.txt"

xdo() { timeout 60 xdotool "$@"; }

# Milliseconds since boot, as the feeder's log stamps them.
now_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }

# How often the board accepted SET_DUTY $1 since the program started
# ($start: the firmware log's line count then), and whether at least $2 times.
count_accepted() {
  tail -n +"$((start + 1))" "$run/firmware.log" | grep -c "^board-firmware: SET_DUTY $1 accepted$"
}
accepted() { [ "$(count_accepted "$1")" -ge "$2" ]; }
log_lines() { wc -l <"$run/firmware.log"; }

# Client coordinates of the main window's controls (the layout is fixed).
configure_xy=(77 299)
calibrate_xy=(460 299)
scan_xy=(584 299)
log_xy=(300 100)

click() {
  local win=$1 x=$2 y=$3
  xdo mousemove --window "$win" "$x" "$y" click 1
}

# Copies the whole log of window $1 into file $2 through the clipboard.
copy_log() {
  wait_for 50 copy_log_once "$1" "$2"
}
copy_log_once() {
  : | xclip -selection clipboard
  click "$1" "${log_xy[@]}"
  xdo key --clearmodifiers ctrl+a
  xdo key --clearmodifiers ctrl+c
  sleep 0.3
  timeout 10 xclip -o -selection clipboard >"$2" 2>/dev/null
  [ -s "$2" ]
}

# Waits until the distance dialog is shown and answers $1 (cm).
answer_distance() {
  local dialog
  dialog=$(timeout 300 xdotool search --sync --onlyvisible --name '^Ranvelt Calibration$' | head -n 1)
  [ -n "$dialog" ] || return 1
  xdo windowactivate --sync "$dialog" 2>/dev/null || xdo windowfocus --sync "$dialog"
  xdo key --clearmodifiers ctrl+a
  xdo type --delay 30 "$1"
  xdo key Return
  wait_for 300 dialog_gone "$dialog"
}
dialog_gone() { ! xdotool search --onlyvisible --name '^Ranvelt Calibration$' >/dev/null; }

# Starts the program in directory $1; sets $pid and $main.
start_program() {
  (cd "$1" && exec "$program" >"$1/stdout.log" 2>"$1/stderr.log") &
  pid=$!
  main=$(timeout 120 xdotool search --sync --onlyvisible --name '^Ranvelt$' | head -n 1)
  [ -n "$main" ]
}

# Closes the main window as the window manager does and times the end.
close_and_time() {
  local start end i
  start=$(now_ms)
  wmctrl -i -c "$main"
  for ((i = 0; i < close_limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  end=$(now_ms)
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    return 1
  fi
  wait "$pid" 2>/dev/null
  echo "$(((end - start)))"
}

# Whether the log holds the text $1.
log_has() {
  copy_log "$main" "$run/log-now.txt"
  grep -qF -- "$1" "$run/log-now.txt"
}

configure() {
  click "$main" "${configure_xy[@]}"
  wait_for 100 log_has "Configuring...  success."
}

Xvfb :1 -screen 0 1920x1200x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
xvfb=$!
wait_for 300 test -S /tmp/.X11-unix/X1 || abort "Xvfb did not start"
openbox >"$run/openbox.log" 2>&1 &
wait_for 300 wmctrl -m >/dev/null || abort "openbox did not start"
pass "the desktop runs (Xvfb, openbox)"

# 1. Calibration.
calib=$run/calibration
mkdir -p "$calib"
echo "mark calibration" >"$control"
echo "object ${distances[0]}" >"$control"
start=$(log_lines)
start_program "$calib" || abort "the program's window did not open"
configure || abort "Configure Laser did not succeed"
v4l2-ctl -d /dev/video0 --get-fmt-video >"$out/camera-format.txt" 2>&1
click "$main" "${calibrate_xy[@]}"
answer_distance "${distances[0]}" || abort "no distance dialog after Calibrate"
jump_lag() {
  [ "$lag_jump" = 0 ] && return 0
  wait_for 3000 accepted 219 1 && echo "lag $lag_jump" >"$control"
}
jump_lag
for ((i = 1; i < ${#distances[@]}; i++)); do
  dialog=$(timeout 300 xdotool search --sync --onlyvisible --name '^Ranvelt Calibration$' | head -n 1)
  [ -n "$dialog" ] || abort "no distance dialog after sweep $i"
  echo "object ${distances[i]}" >"$control"
  answer_distance "${distances[i]}" || abort "the distance dialog after sweep $i did not close"
done
# The dialog after the last sweep: the user is done and closes the window
# (the dialog itself cannot be refused).
timeout 300 xdotool search --sync --onlyvisible --name '^Ranvelt Calibration$' >/dev/null ||
  abort "no distance dialog after the last sweep"
echo "mark close" >"$control"
echo "lag 0" >"$control"
if ms=$(close_and_time); then
  pass "calibration: closing the window in the distance dialog ended the program in $ms ms"
  echo "$ms" >"$out/calibration-close-ms.txt"
else
  fail "calibration: the program did not end within $close_limit s of closing the window in the dialog"
fi

# 2. A scan.
scan=$run/scan
mkdir -p "$scan"
cp "$calib/calibration.dat" "$scan/" 2>/dev/null
echo "mark scan" >"$control"
echo "object none" >"$control"
echo "scene $scene" >"$control"
start=$(log_lines)
start_program "$scan" || abort "the program's window did not open for the scan"
configure || abort "Configure Laser did not succeed for the scan"
click "$main" "${scan_xy[@]}"
wait_for 3000 accepted 219 1 || abort "the scan's first sweep did not start"
jump_lag
output2=$(xdotool search --onlyvisible --name '^Output2$' | head -n 1)
[ -n "$output2" ] || abort "no Output2 window"
# The depth image is cleared when a sweep starts and the sweep paints from
# right to left, so a picture whose left part holds paint shows a whole
# sweep. The window shows the worker's images in order, but under software
# emulation it may run behind the board by a sweep or more, so Output2 is
# taken again and again (about 7 times a second) until such a picture comes,
# for at most ten sweeps. The window is raised first: the screen holds what
# is on top, and a window just raised is drawn a moment later.
xdo windowraise "$output2"
# A picture of the frame's size (the window shows a small empty one before
# its first image) with paint in region $2, and drawn: a window that has just
# grown to the image's size shows its note and an unpainted (white) area until
# it is drawn, while a depth image is mostly black.
painted() {
  [ "$(identify -format '%w %h' "$1")" = "$width $height" ] &&
    [ "$(convert "$1" -format '%[fx:mean < 0.5 ? 1 : 0]' info:)" = 1 ] &&
    [ "$(convert "$1" -crop "$2" +repage -format '%[fx:maxima]' info:)" != 0 ]
}
taken=
while [ -z "$taken" ] && ! accepted 24 10; do
  sleep 0.15
  if import -window "$output2" "$run/output2.png" &&
    painted "$run/output2.png" 240x480+0+0; then
    cp "$run/output2.png" "$out/scan-output2.png"
    taken=$(count_accepted 24)
  fi
done
[ -n "$taken" ] || fail "Output2 showed no whole sweep in ten"
echo "$taken" >"$out/scan-output2-sweep.txt"
# The first sweep's summary comes after its last step's frame has been worked
# on, which may be after the picture: the log is copied once it holds it.
wait_for 100 log_has "Summary --" || fail "the log showed no sweep summary"
copy_log "$main" "$out/scan-log.txt"
# The close comes halfway through the next sweep.
wait_for 3000 accepted 124 "$(($(count_accepted 124) + 1))" || abort "the scan's sweeps stopped"
echo "mark close" >"$control"
if ms=$(close_and_time); then
  pass "scan: closing the window mid-sweep ended the program in $ms ms"
  echo "$ms" >"$out/scan-close-ms.txt"
else
  fail "scan: the program did not end within $close_limit s of closing the window"
fi
echo "mark end" >"$control"
kill "$xvfb" 2>/dev/null
