#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# scripts/spdx.sh on a small tree: --check names exactly the files without the
# licence line, --fix adds it once in the right comment syntax, after a "#!"
# line where there is one (the script still runs), leaves marked files and
# skipped folders alone, and a second --fix changes nothing.
set -euo pipefail
spdx=$1

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/plugin/portal" "$tree/scripts" "$tree/tests" "$tree/plugin/build" "$tree/plugin/data/locale"
printf '// A class.\n#pragma once\n' >"$tree/plugin/portal/thing.hpp"
printf '#include "thing.hpp"\n' >"$tree/plugin/portal/thing.cpp"
printf '#!/usr/bin/env bash\necho script ran\n' >"$tree/scripts/run.sh"
chmod +x "$tree/scripts/run.sh"
printf 'add_library(x STATIC thing.cpp)' >"$tree/plugin/CMakeLists.txt" # no line end
: >"$tree/tests/empty.cpp"
printf '// SPDX-License-Identifier: GPL-2.0-or-later\nint marked;\n' >"$tree/tests/marked.cpp"
printf 'int generated;\n' >"$tree/plugin/build/generated.cpp"
printf 'Key="Text"\n' >"$tree/plugin/data/locale/en-US.ini"

status=0
listed=$(bash "$spdx" --check "$tree" 2>/dev/null) || status=$?
[ "$status" -eq 1 ] || fail "--check exit status $status on a tree with unmarked files"
expected="no licence line: plugin/CMakeLists.txt
no licence line: plugin/portal/thing.cpp
no licence line: plugin/portal/thing.hpp
no licence line: scripts/run.sh
no licence line: tests/empty.cpp"
[ "$listed" = "$expected" ] || fail "--check listed:
$listed
expected:
$expected"

bash "$spdx" --fix "$tree" >/dev/null
bash "$spdx" --check "$tree" >/dev/null || fail "--check still fails after --fix"

check_file() { # file, expected content
	local got
	got=$(cat "$tree/$1")
	[ "$got" = "$2" ] || fail "$1 after --fix:
$got"
}
check_file plugin/portal/thing.hpp $'// SPDX-License-Identifier: GPL-2.0-or-later\n// A class.\n#pragma once'
check_file scripts/run.sh $'#!/usr/bin/env bash\n# SPDX-License-Identifier: GPL-2.0-or-later\necho script ran'
check_file plugin/CMakeLists.txt $'# SPDX-License-Identifier: GPL-2.0-or-later\nadd_library(x STATIC thing.cpp)'
check_file tests/empty.cpp '// SPDX-License-Identifier: GPL-2.0-or-later'
check_file tests/marked.cpp $'// SPDX-License-Identifier: GPL-2.0-or-later\nint marked;'
check_file plugin/build/generated.cpp 'int generated;'
check_file plugin/data/locale/en-US.ini 'Key="Text"'
[ -x "$tree/scripts/run.sh" ] || fail "scripts/run.sh lost its execute bit"
[ "$("$tree/scripts/run.sh")" = "script ran" ] || fail "scripts/run.sh does not run after --fix"

before=$(cd "$tree" && find . -type f -exec md5sum {} + | sort)
bash "$spdx" --fix "$tree" >/dev/null
after=$(cd "$tree" && find . -type f -exec md5sum {} + | sort)
[ "$before" = "$after" ] || fail "a second --fix changed files"
echo "spdx.sh: check and fix behave"
