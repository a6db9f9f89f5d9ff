# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced: start_xvfb starts a private X server and exports DISPLAY; the
# caller kills $xvfb_pid when done.
start_xvfb() {
	local fifo
	fifo=$(mktemp -u)
	mkfifo "$fifo"
	Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
	xvfb_pid=$!
	local display
	read -r -t 20 display <"$fifo" || true
	rm -f "$fifo"
	if [ -z "$display" ]; then
		echo "Xvfb did not start" >&2
		return 1
	fi
	export DISPLAY=":$display"
	echo "Xvfb running on $DISPLAY"
}
