#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The plug-in in the real OBS Studio, showing a simulated iPhone.
#
# Installs what is needed, builds the module, the device simulator and the
# OBS test host (preset "default"), starts the simulator with one device that
# streams the moving test picture and a 1 kHz tone, and starts OBS Studio with
# the module installed in a throw-away configuration whose only scene holds
# one camera source (device "None", so the single attached device is picked
# by itself).
#
# With a display, OBS opens there; the demo ends when OBS is closed (or on
# Ctrl-C). Without one, OBS runs under a private Xvfb: the demo saves a
# screenshot of it and one of the camera source's Properties window with its
# status line, and prints what reached OBS.
#
# Environment: LUMAVEY_DEMO_SECONDS (how long the headless measurement runs,
# default 5), LUMAVEY_DEMO_SCREENSHOT (default build/demo/obs-screenshot.png;
# the Properties window goes beside it, as obs-properties.png).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target obs-lumavey-source devicesim-cli obshost-cli

build=$root/build/default
module=$build/plugin/obs-lumavey-source.so
devicesim=$build/tools/devicesim/devicesim
obshost=$build/tools/obshost/obshost
seconds=${LUMAVEY_DEMO_SECONDS:-5}
screenshot=${LUMAVEY_DEMO_SCREENSHOT:-$root/build/demo/obs-screenshot.png}
properties_shot=$(dirname "$screenshot")/obs-properties.png
udid=00008030-001A2B3C4D5E6F70
device_name="Demo iPhone"

# Everything this script starts, stopped on the way out (by process id).
work=$(mktemp -d /tmp/lumavey-demo.XXXXXX)
sim_pid= obs_pid= obshost_pid= xvfb_pid=
cleanup() {
	local pid
	for pid in $obshost_pid $obs_pid $sim_pid $xvfb_pid; do
		kill "$pid" 2>/dev/null || true
	done
	for pid in $obshost_pid $obs_pid $sim_pid $xvfb_pid; do
		wait "$pid" 2>/dev/null || true
	done
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
	local deadline=$((SECONDS + $1))
	shift
	until "$@"; do
		[ $SECONDS -lt $deadline ] || return 1
		sleep 0.2
	done
}

headless=false
if [ -z "${DISPLAY:-}" ]; then
	headless=true
	source scripts/xvfb.sh
	start_xvfb
fi

echo "=== Simulator: one device, \"$device_name\" ($udid), 720p30 test picture and 1 kHz tone"
sock=$work/usbmuxd.sock
"$devicesim" --socket "$sock" --device "$udid,$device_name" --quiet >"$work/devicesim.log" 2>&1 &
sim_pid=$!
wait_for 10 test -S "$sock" || {
	echo "the simulator did not start:" >&2
	cat "$work/devicesim.log" >&2
	exit 1
}
export USBMUXD_SOCKET_ADDRESS=UNIX:$sock

echo "=== OBS Studio configuration in $work"
config=$work/config/obs-studio
mkdir -p "$work/home"
source scripts/obs-config.sh
write_obs_config "$config"
# The module as a user plug-in: NAME/bin/64bit/NAME.so and NAME/data/.
plugin=$config/plugins/obs-lumavey-source
mkdir -p "$plugin/bin/64bit"
cp "$module" "$plugin/bin/64bit/"
cp -r plugin/data "$plugin/"

echo "=== Starting OBS Studio ($(obs --version 2>/dev/null | tail -1)) on $DISPLAY"
HOME=$work/home XDG_CONFIG_HOME=$work/config obs --disable-updater --multi --disable-missing-files-check \
	--profile Demo --collection Demo >"$work/obs.out" 2>&1 &
obs_pid=$!

if ! $headless; then
	echo "OBS is open on $DISPLAY; close it (or press Ctrl-C) to end the demo."
	wait "$obs_pid" || true
	obs_pid=
	exit 0
fi

# Headless: wait for the window and for the camera source's connection.
if ! wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^OBS ' 2>/dev/null | head -1) || [ -z "$wid" ]; then
	echo "OBS Studio did not open a window:" >&2
	tail -20 "$work/obs.out" >&2
	exit 1
fi
# No window manager under Xvfb: give the window the whole screen.
xdotool windowmove "$wid" 0 0 windowsize "$wid" 1920 1080 2>/dev/null || true
if ! wait_for 30 grep -q "^DeviceConnection::setState: 2" "$work/obs.out"; then
	echo "OBS's camera source did not connect to the device:" >&2
	tail -20 "$work/obs.out" >&2
	exit 1
fi
sleep 3 # a few frames through the decoders and into the preview

# The preview inside a screenshot: the 1920x1080 window's area between the
# menu bar and the source toolbar, with the uniform background trimmed off.
# Prints the frame number that the test picture there shows (or nothing).
preview_frame() {
	convert "$1" -crop 1920x740+0+30 +repage -fuzz 3% -trim +repage "PNG24:$work/preview.png" &&
		"$obshost" --read-png "$work/preview.png" 2>/dev/null | sed -n 's/^frame //p'
}

mkdir -p "$(dirname "$screenshot")"
t1=$(date +%s.%N)
import -window root "$screenshot"
sleep 2
t2=$(date +%s.%N)
import -window root "$work/later.png"
n1=$(preview_frame "$screenshot" || true)
n2=$(preview_frame "$work/later.png" || true)
if [ -n "$n1" ] && [ -n "$n2" ]; then
	window_report=$(awk -v a="$n1" -v b="$n2" -v s="$t1" -v t="$t2" \
		'BEGIN { printf "frame %d, then frame %d %.1f s later: %.1f frames/s", a, b, t - s, (b - a) / (t - s) }')
else
	window_report="no frame number readable in the preview (frames '${n1}' and '${n2}')"
fi

# The camera source's Properties window, opened as a user does: a double
# click on the source in the Sources dock (in the window laid out as above,
# the first row of the dock). Its status line shows the stream.
properties_report="not opened"
xdotool mousemove 466 882 click --repeat 2 --delay 80 1
if pwid=$(timeout 10 xdotool search --sync --onlyvisible --name "^Properties for 'iPhone camera'" 2>/dev/null | head -1) &&
	[ -n "$pwid" ]; then
	xdotool windowmove "$pwid" 480 120 windowsize "$pwid" 960 760 2>/dev/null || true
	sleep 2 # the status line measures the frame rate over its last seconds
	import -window "$pwid" "$properties_shot"
	properties_report="screenshot $properties_shot"
fi

echo "=== Headless libobs with the same module, on the same simulator, for $seconds s"
"$obshost" --module "$module" --data "$root/plugin/data" --source lumavey-source \
	--settings '{"setting_device_uuid": "null"}' --seconds "$seconds" --list setting_device_uuid \
	>"$work/obshost.out" 2>"$work/obshost.err" &
obshost_pid=$!
sleep 2
streams=$("$devicesim" --socket "$sock" status 2>&1 || true)
wait "$obshost_pid" || {
	echo "the headless run failed:" >&2
	tail -20 "$work/obshost.err" >&2
	exit 1
}
grep -E '^(second|summary)' "$work/obshost.out"

echo
echo "=== What OBS saw"
echo "OBS Studio window: screenshot $screenshot"
echo "  the camera source's Properties window: $properties_report"
echo "  the camera source found: $(grep -m1 '^Did Add device ' "$work/obs.out" | sed 's/^Did Add device //')"
echo "  its stream: $(grep -c '^DeviceConnection::setState: 2' "$work/obs.out") connection(s) made"
echo "  its preview: $window_report"
echo "Simulator, while both ran: $streams"
name=$(grep -A3 '^list setting_device_uuid' "$work/obshost.out" | grep "= \"$udid\"" | sed 's/^ *"\(.*\)" = .*/\1/')
echo "Headless libobs, the same module:"
echo "  device listed by the camera source: \"$name\" ($udid)"
sed -n 's/^summary: \(.*\)/  \1/p' "$work/obshost.out"
if [ "$properties_report" = "not opened" ]; then
	echo "the camera source's Properties window did not open" >&2
	exit 1
fi
