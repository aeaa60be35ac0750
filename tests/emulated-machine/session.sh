#!/bin/bash
# The emulated machine's session, run by its /init in a chroot on the host's
# root (read-only; /tmp is the guest's own, /tmp/out is the host's results
# directory). Brings up the two devices and the rig that feeds the camera:
#   - the emulated servo board: a configfs gadget on dummy_hcd whose
#     firmware (board-firmware) answers SET_DUTY and passes every accepted
#     position to the rig feeder;
#   - the camera: vivid's HDMI capture input looping back its HDMI output,
#     both 640x480p59.94 (RATE 60) or 1280x720p30 (RATE 30: a 640x480
#     region of it, composed on the output and cropped on the capture, as
#     no 30 fps timing has 640x480 frames), BGR3, which the rig feeder
#     streams into (FORMAT YUYV: its frames pass through YUYV first, as a
#     webcam's do); vivid stamps end of frame (STAMPS eof) or start of
#     exposure (soe);
# then runs the latency probe and the program's own session (desktop.sh).
#
#   session.sh SOURCE_DIR BUILD_DIR [RATE [STAMPS [FORMAT [LAG_JUMP_MS]]]]
# LAG_JUMP_MS (default 0: none): once each program's first sweep has begun,
# the camera falls behind by that much more (the feeder's "lag" line), as a
# loaded machine's can after the worker's self-test.
# Everything it prints goes to the serial console; results and logs go to
# /tmp/out. The last line is "machine: N passed, M failed".
set -uo pipefail

src=$1
build=$2
rate=${3:-60}
stamps=${4:-eof}
format=${5:-BGR3}
lag_jump=${6:-0}
here="$src/tests/emulated-machine"
out=/tmp/out
run=/tmp/run
mkdir -p "$run"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp/home LC_ALL=C.UTF-8
mkdir -p "$HOME"

passed=0
failed=0
pass() {
  echo "machine: PASS $*"
  passed=$((passed + 1))
}
fail() {
  echo "machine: FAIL $*"
  failed=$((failed + 1))
}
finish() {
  cp -f "$run"/*.log "$out/" 2>/dev/null
  # What the desktop showed at the end, and the program's output.
  [ -z "${DISPLAY:-}" ] || timeout 20 import -window root "$out/last-screen.png" 2>/dev/null
  for d in calibration scan; do
    [ -d "$run/$d" ] && mkdir -p "$out/$d" && cp -f "$run/$d"/* "$out/$d/" 2>/dev/null
  done
  echo "machine: $passed passed, $failed failed"
  exit 0
}
abort() {
  fail "$*"
  finish
}

# Waits up to $1 tenths of a second for the command in the other arguments.
wait_for() {
  local tries=$1
  shift
  while ! "$@" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# The camera: vivid's capture node (camera 0) and its output node.
capture=/dev/video0
output=/dev/video1
grep -qs 'vivid' /sys/class/video4linux/video0/name || abort "video0 is not vivid's"
# The index of the CEA timing W x H at F frames per second.
timing_index() {
  v4l2-ctl -d "$capture" --list-dv-timings | awk -v w="$1" -v h="$2" -v f="($3 frames per second)" '
    /Index:/ { i = $2 } /Active width:/ { aw = $3 } /Active height:/ { ah = $3 }
    /frames per second/ { if (aw == w && ah == h && index($0, f)) { print i; exit } }'
}
# Input 3 and output 1: HDMI (the timings listed are the current input's).
v4l2-ctl -d "$capture" --set-input 3 >/dev/null && v4l2-ctl -d "$output" --set-output 1 >/dev/null ||
  abort "cannot select vivid's HDMI input and output"
if [ "$rate" = 30 ]; then
  timing=$(timing_index 1280 720 30.00)
  [ -n "$timing" ] || abort "vivid lists no 1280x720p30 timing: $(v4l2-ctl -d "$capture" --list-dv-timings | head -n 12 | tr "\n\t" "  ")"
else
  timing=0
fi
width=640 height=480
v4l2-ctl -d "$capture" --set-dv-bt-timings index="$timing" >/dev/null &&
  v4l2-ctl -d "$capture" --set-fmt-video width=$width,height=$height,pixelformat=BGR3 &&
  v4l2-ctl -d "$output" --set-dv-bt-timings index="$timing" >/dev/null &&
  v4l2-ctl -d "$output" --set-fmt-video-out width=$width,height=$height,pixelformat=BGR3 &&
  v4l2-ctl -d "$capture" --set-ctrl loop_video=1 || abort "cannot set up vivid's loop"
# What vivid's timestamps mark: 0 the end of the frame, 1 the start of its exposure.
v4l2-ctl -d "$capture" --set-ctrl timestamp_source=$([ "$stamps" = soe ] && echo 1 || echo 0) ||
  abort "cannot set vivid's timestamp source"
echo "machine: vivid: $(v4l2-ctl -d "$capture" --get-ctrl timestamp_source)"
# vivid writes its counters and settings as text over the top left of every
# captured frame, looped ones too; a camera writes nothing over its picture.
v4l2-ctl -d "$capture" --set-ctrl osd_text_mode=2 || abort "cannot turn vivid's text overlay off"
echo "machine: vivid: $(v4l2-ctl -d "$capture" --get-dv-timings | grep -m1 'frames per second' | sed 's/^[[:space:]]*//')"

# The rig feeder first: the capture shows noise until it streams.
control=$run/rig-control
"$build/tests/emulated-machine/rig-feeder" --device "$output" --control "$control" \
  --log "$run/feeder-frames.log" --servo-seconds-per-60deg "${RANVELT_SERVO_S_PER_60DEG:-0.15}" \
  --ready "$run/feeder-ready" --format "$format" 2>"$run/feeder.log" &
feeder=$!
wait_for 300 test -e "$run/feeder-ready" || abort "the rig feeder did not start: $(cat "$run/feeder.log")"
pass "the rig feeder streams into $output"

# The board.
. "$src/tests/emulated-board/servo-gadget.sh"
msg=$(servo_gadget_create) || abort "$msg"
"$build/tests/emulated-board/board-firmware" /dev/ffs-servo "$run/fw-ready" "$control" \
  2>"$run/firmware.log" &
wait_for 100 test -e "$run/fw-ready" || abort "the firmware did not start: $(cat "$run/firmware.log")"
msg=$(servo_gadget_bind) || abort "$msg"
wait_for 100 servo_board_node || abort "the board did not enumerate"
pass "the board enumerates as 6666:0003"

# What the camera path gets after a servo move.
if "$build/tests/emulated-machine/latency-probe" "$run/feeder-frames.log" >"$run/probe.log" 2>&1; then
  pass "latency probe"
else
  fail "latency probe"
fi
cat "$run/probe.log"

if [ "${RANVELT_MACHINE_DESKTOP:-1}" = 1 ]; then
  . "$here/desktop.sh"
fi

echo quit >"$control"
wait "$feeder" 2>/dev/null
tail -n 1 "$run/feeder.log"
finish
