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
# screenshot of it and ones of the camera source's Properties window with its
# status line, in English and, from OBS started again in German, in German,
# and prints what reached OBS.
#
# Usage: scripts/demo.sh [--release RELEASE]
# --release runs it all in a root of that Debian release (trixie, sid, ...;
# scripts/release-root.sh), with that release's OBS Studio, headless; the
# root's build/ is build/RELEASE/ of this tree, so its screenshots land in
# build/RELEASE/demo/.
#
# Environment: LUMAVEY_DEMO_SECONDS (how long the headless measurement runs,
# default 5), LUMAVEY_DEMO_SCREENSHOT (default build/demo/obs-screenshot.png;
# the Properties windows go beside it, as obs-properties.png and
# obs-properties-de-DE.png), LUMAVEY_DEMO_LANGUAGES (the languages of the
# Properties screenshots, default "en-US de-DE"; the first one's OBS is the
# one measured).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

release=
while [ $# -gt 0 ]; do
	case $1 in
	--release)
		[ $# -ge 2 ] || {
			echo "usage: $0 [--release RELEASE]" >&2
			exit 2
		}
		release=$2
		shift 2
		;;
	--release=*)
		release=${1#--release=}
		shift
		;;
	*)
		echo "usage: $0 [--release RELEASE]" >&2
		exit 2
		;;
	esac
done
if [ -n "$release" ]; then
	status=0
	bash scripts/release-root.sh "$release" bash scripts/demo.sh || status=$?
	echo "(in this tree, the root's build/ is build/$release/: its screenshots are in build/$release/demo/)"
	exit $status
fi

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target obs-lumavey-source devicesim-cli obshost-cli

build=$root/build/default
module=$build/plugin/obs-lumavey-source.so
devicesim=$build/tools/devicesim/devicesim
obshost=$build/tools/obshost/obshost
seconds=${LUMAVEY_DEMO_SECONDS:-5}
screenshot=${LUMAVEY_DEMO_SCREENSHOT:-$root/build/demo/obs-screenshot.png}
shots=$(dirname "$screenshot")
read -r -a languages <<<"${LUMAVEY_DEMO_LANGUAGES:-en-US de-DE}"
[ ${#languages[@]} -gt 0 ] || languages=(en-US)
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

source scripts/obs-config.sh
# Starts OBS Studio in a configuration of its own in the given language, with
# the module installed as a user plug-in (NAME/bin/64bit/NAME.so and
# NAME/data/); its output goes to $work/obs-LANGUAGE.out.
start_obs() { # language
	local home=$work/obs-$1
	local config=$home/config/obs-studio
	echo "=== OBS Studio ($(obs --version 2>/dev/null | tail -1)) in $1, configuration in $home, on $DISPLAY"
	mkdir -p "$home/home"
	write_obs_config "$config" "$1"
	local plugin=$config/plugins/obs-lumavey-source
	mkdir -p "$plugin/bin/64bit"
	cp "$module" "$plugin/bin/64bit/"
	cp -r plugin/data "$plugin/"
	HOME=$home/home XDG_CONFIG_HOME=$home/config obs --disable-updater --multi --disable-missing-files-check \
		--profile Demo --collection Demo >"$work/obs-$1.out" 2>&1 &
	obs_pid=$!
}
stop_obs() {
	kill "$obs_pid" 2>/dev/null || true
	wait_for 10 eval '! kill -0 "$obs_pid" 2>/dev/null' || kill -KILL "$obs_pid" 2>/dev/null || true
	wait "$obs_pid" 2>/dev/null || true
	obs_pid=
}

if ! $headless; then
	start_obs "${languages[0]}"
	echo "OBS is open on $DISPLAY; close it (or press Ctrl-C) to end the demo."
	wait "$obs_pid" || true
	obs_pid=
	exit 0
fi

# Headless: waits for OBS's window (printing its id), gives it the whole
# screen (no window manager under Xvfb) and waits for the camera source's
# connection.
obs_window() { # language
	local wid
	if ! wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^OBS ' 2>/dev/null | head -1) || [ -z "$wid" ]; then
		echo "OBS Studio did not open a window:" >&2
		tail -20 "$work/obs-$1.out" >&2
		return 1
	fi
	xdotool windowmove "$wid" 0 0 windowsize "$wid" 1920 1080 2>/dev/null || true
	if ! wait_for 30 grep -q "^DeviceConnection::setState: 2" "$work/obs-$1.out"; then
		echo "OBS's camera source did not connect to the device:" >&2
		tail -20 "$work/obs-$1.out" >&2
		return 1
	fi
	echo "$wid"
}

# Where the test picture is in a screenshot, found by the picture itself, not
# by OBS's layout (which moves between versions): its colour bars, eight
# across its width from 2/8 to 7/8 of its height, of which the yellow
# (second) and the magenta (fifth) appear nowhere else in OBS's window.
# Prints "W H X Y" (pixels), or fails when no such picture is there.
bar_box() { # screenshot, colour: prints "w h x y" of the area of that colour
	convert "$1" -alpha off -fuzz 8% -fill black +opaque "$2" -fill white -opaque "$2" -format '%@' info: 2>/dev/null |
		sed -n 's/^\([0-9]*\)x\([0-9]*\)+\([0-9]*\)+\([0-9]*\)$/\1 \2 \3 \4/p'
}
picture_box() { # screenshot
	local yellow magenta
	yellow=$(bar_box "$1" "rgb(191,191,0)")
	magenta=$(bar_box "$1" "rgb(191,0,191)")
	[ -n "$yellow" ] && [ -n "$magenta" ] || return 1
	awk -v yellow="$yellow" -v magenta="$magenta" 'BEGIN {
		split(yellow, a, " "); split(magenta, b, " ")
		w = (b[3] - a[3]) * 8 / 3; h = a[2] * 8 / 5
		# Both bars an eighth wide, side by side in height; a picture of 16:9.
		if (w < 64 || (a[1] - w / 8) ^ 2 > (w / 40) ^ 2 || (b[1] - a[1]) ^ 2 > 9 ||
		    (b[2] - a[2]) ^ 2 > 9 || (b[4] - a[4]) ^ 2 > 9 || (h / w - 9 / 16) ^ 2 > 0.03 ^ 2)
			exit 1
		printf "%d %d %d %d\n", w + 0.5, h + 0.5, a[3] - w / 8 + 0.5, a[4] - h / 4 + 0.5
	}'
}
# The frame number the test picture in a screenshot shows (or nothing).
picture_frame() { # screenshot, "W H X Y"
	local w h x y
	read -r w h x y <<<"$2"
	convert "$1" -crop "${w}x${h}+${x}+${y}" +repage "PNG24:$work/picture.png" &&
		"$obshost" --read-png "$work/picture.png" 2>/dev/null | sed -n 's/^frame //p'
}
# Takes a screenshot into $1 until it shows the test picture where the one
# before showed it (the window's layout has settled; up to 20 s); prints the
# picture's place and the time the screenshot was taken.
shot_with_picture() { # path
	local box last= taken deadline=$((SECONDS + 20))
	while :; do
		taken=$(date +%s.%N)
		import -window root "$1"
		if box=$(picture_box "$1"); then
			[ "$box" = "$last" ] && echo "$box $taken" && return 0
			last=$box
		fi
		[ $SECONDS -lt $deadline ] || return 1
		sleep 0.5
	done
}

# The camera source's row in the Sources dock, wherever OBS's layout puts
# the dock: a click on the source in the preview selects it, which marks its
# row; the row is the largest area of the window, outside the preview, that
# the click changes (the rest are a few letters and the level meters).
# Prints the row's centre "X Y"; looks for up to 5 s after the click.
changed_area() { # "W H X Y" of the preview's picture: prints "X Y" of the change's centre
	local w h x y now
	read -r w h x y <<<"$1"
	# The picture must not have moved since it was found.
	now=$(picture_box "$work/selected.png") && [ "$now" = "$1" ] || return 1
	# The preview, with a margin for the selection's handles, is left out.
	convert "$work/unselected.png" "$work/selected.png" -alpha off -compose difference -composite \
		-colorspace gray -threshold 10% -fill black \
		-draw "rectangle $((x - 24)),$((y - 24)) $((x + w + 24)),$((y + h + 24))" \
		-define connected-components:verbose=true -connected-components 8 null: 2>/dev/null |
		awk '$NF ~ /^[a-z]+\((255|100%)/ && $4 > best {
			best = $4; split($3, c, ","); centre = int(c[1]) " " int(c[2])
		} END { if (best < 400) exit 1; print centre }'
}
source_row() { # "W H X Y" of the preview's picture
	local w h x y deadline=$((SECONDS + 5))
	read -r w h x y <<<"$1"
	import -window root "$work/unselected.png"
	xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
	while :; do
		sleep 0.5
		import -window root "$work/selected.png"
		changed_area "$1" && return 0
		[ $SECONDS -lt $deadline ] || return 1
	done
}

# The camera source's Properties window, opened as a user does, with a double
# click on the source's row in the Sources dock (tried three times); its
# status line shows the stream. Saves it into $2; on failure, the
# screenshots it went by go beside it.
properties_shot() { # "W H X Y" of the preview's picture, path
	local row pwid attempt
	if ! row=$(source_row "$1"); then
		cp "$work/unselected.png" "${2%.png}-unselected.png"
		cp "$work/selected.png" "${2%.png}-selected.png"
		echo "no row of the source found in the window: see ${2%.png}-unselected.png and -selected.png" >&2
		return 1
	fi
	for attempt in 1 2 3; do
		xdotool mousemove ${row% *} ${row#* } sleep 0.3 click --repeat 2 --delay 80 1
		if pwid=$(timeout 5 xdotool search --sync --onlyvisible --name 'iPhone camera' 2>/dev/null | head -1) &&
			[ -n "$pwid" ]; then
			xdotool windowmove "$pwid" 480 120 windowsize "$pwid" 960 760 2>/dev/null || true
			sleep 2 # the status line measures the frame rate over its last seconds
			import -window "$pwid" "$2"
			return 0
		fi
	done
	import -window root "${2%.png}-not-opened.png"
	echo "double clicks on $row opened no Properties window: see ${2%.png}-not-opened.png" >&2
	return 1
}

mkdir -p "$shots"
rm -f "$shots"/obs-properties*-unselected.png "$shots"/obs-properties*-selected.png "$shots"/obs-properties*-not-opened.png
start_obs "${languages[0]}"
obs_window "${languages[0]}" >/dev/null
sleep 3 # a few frames through the decoders and into the preview

preview_report="the preview shows no test picture"
properties_report="not opened"
if shot=$(shot_with_picture "$screenshot"); then
	read -r w h x y t1 <<<"$shot"
	box="$w $h $x $y"
	sleep 2
	t2=$(date +%s.%N)
	import -window root "$work/later.png"
	n1=$(picture_frame "$screenshot" "$box" || true)
	n2=$(picture_frame "$work/later.png" "$box" || true)
	if [ -n "$n1" ] && [ -n "$n2" ]; then
		preview_report=$(awk -v a="$n1" -v b="$n2" -v s="$t1" -v t="$t2" -v box="${w}x${h} at ${x},${y}" \
			'BEGIN { printf "the picture (%s): frame %d, then frame %d %.1f s later: %.1f frames/s", box, a, b, t - s, (b - a) / (t - s) }')
	else
		preview_report="the picture ${w}x${h} at ${x},${y}, but no frame number readable there (frames '${n1}' and '${n2}')"
	fi
	properties_shot "$box" "$shots/obs-properties.png" && properties_report="screenshot $shots/obs-properties.png"
fi
main_obs_out=$work/obs-${languages[0]}.out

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
stop_obs

# The Properties window in the other languages, each from an OBS started in
# it.
for language in "${languages[@]:1}"; do
	report="not opened"
	start_obs "$language"
	if obs_window "$language" >/dev/null && shot=$(shot_with_picture "$work/main-$language.png"); then
		read -r w h x y _ <<<"$shot"
		properties_shot "$w $h $x $y" "$shots/obs-properties-$language.png" &&
			report="screenshot $shots/obs-properties-$language.png"
	fi
	stop_obs
	properties_report="$properties_report; in $language: $report"
done

echo
echo "=== What OBS saw"
echo "OBS Studio window: screenshot $screenshot"
echo "  the camera source's Properties window: $properties_report"
# (OBS's own lines on standard output may run into the module's.)
echo "  the camera source found: $(grep -m1 -o "^Did Add device $udid" "$main_obs_out" | sed 's/^Did Add device //')"
echo "  its stream: $(grep -c '^DeviceConnection::setState: 2' "$main_obs_out") connection(s) made"
echo "  its preview: $preview_report"
echo "Simulator, while both ran: $streams"
name=$(grep -A3 '^list setting_device_uuid' "$work/obshost.out" | grep "= \"$udid\"" | sed 's/^ *"\(.*\)" = .*/\1/')
echo "Headless libobs, the same module:"
echo "  device listed by the camera source: \"$name\" ($udid)"
sed -n 's/^summary: \(.*\)/  \1/p' "$work/obshost.out"
case $properties_report in
*"not opened"*)
	echo "the camera source's Properties window did not open" >&2
	exit 1
	;;
esac
