#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The licence line at the top of every source file:
#   // SPDX-License-Identifier: GPL-2.0-or-later      (C and C++)
#   # SPDX-License-Identifier: GPL-2.0-or-later       (shell, CMake)
# on the first line, or on the second after a "#!" line.
#
# Usage: scripts/spdx.sh --check [DIR]   lists the files without it; fails if any
#        scripts/spdx.sh --fix [DIR]     adds it where it is missing
# DIR is the source tree (default: this one). Looked at: *.c *.h *.cpp *.hpp
# *.sh *.cmake and CMakeLists.txt under plugin/ tools/ tests/ bench/ scripts/
# cmake/, the top-level CMakeLists.txt and .ci/run; build/ and out/ folders are
# skipped.
set -euo pipefail

readonly id="SPDX-License-Identifier: GPL-2.0-or-later"

mode=${1:-}
case $mode in
--check | --fix) ;;
*)
	echo "usage: $0 --check|--fix [DIR]" >&2
	exit 2
	;;
esac
root=${2:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

sources() {
	local dirs=()
	for d in plugin tools tests bench scripts cmake; do
		[ -d "$d" ] && dirs+=("$d")
	done
	if [ ${#dirs[@]} -gt 0 ]; then
		find "${dirs[@]}" \( -name build -o -name out -o -name .git \) -prune -o -type f \
			\( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.sh' \
			-o -name '*.cmake' -o -name CMakeLists.txt \) -print
	fi
	for f in CMakeLists.txt .ci/run; do
		[ -f "$f" ] && echo "$f"
	done
}

comment_for() {
	case $1 in
	*.c | *.h | *.cpp | *.hpp) echo "// $id" ;;
	*) echo "# $id" ;;
	esac
}

# The line that must carry the identifier: 2 after a "#!" line, else 1.
marked() {
	local first second
	{
		IFS= read -r first || true
		IFS= read -r second || true
	} <"$1"
	case $first in
	'#!'*) [ "$second" = "$(comment_for "$1")" ] ;;
	*) [ "$first" = "$(comment_for "$1")" ] ;;
	esac
}

missing=0
while IFS= read -r file; do
	marked "$file" && continue
	if [ "$mode" = --check ]; then
		echo "no licence line: $file"
		missing=$((missing + 1))
		continue
	fi
	line=$(comment_for "$file")
	tmp=$(mktemp)
	awk -v line="$line" 'NR == 1 && /^#!/ { print; print line; next }
		NR == 1 { print line }
		{ print }
		END { if (NR == 0) print line }' "$file" >"$tmp"
	cat "$tmp" >"$file" # keeps the file's mode
	rm -f "$tmp"
	echo "added: $file"
done < <(sources | sort)

if [ "$missing" -gt 0 ]; then
	echo "$missing file(s) without \"$id\" (scripts/spdx.sh --fix adds it)" >&2
	exit 1
fi
