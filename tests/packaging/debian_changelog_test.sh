#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian changelog made from CHANGELOG.md (cmake/DebianChangelog.cmake):
# dpkg reads it, every released version is an entry carrying the release's
# suffix, the "Unreleased" notes are in none, the text survives wrapping
# (semicolons, quotes, backticks) within 80 columns, and a package version
# without its own section is refused. Then the project's own CHANGELOG.md:
# its newest section must be the version in CMakeLists.txt.
# Arguments: source dir.
set -euo pipefail
source=$1
script=$source/cmake/DebianChangelog.cmake

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert() { # changelog, version, output
	cmake -DCHANGELOG="$1" -DVERSION="$2" -DVERSION_SUFFIX="~deb13" -DDISTRIBUTION=trixie \
		"-DMAINTAINER=Example Maintainers <maintainers@example.invalid>" -DPACKAGE=example -DOUTPUT="$3" \
		-P "$script"
}

cat >"$work/CHANGELOG.md" <<'EOF'
# Changelog

Introduction that belongs to no version.

## [Unreleased]

### Fixed

- Not released yet: must not appear.

## [1.2.0] - 2027-03-01

### Added

- A long note that runs over several lines of the Markdown file; it has a
  semicolon, "quotes", `backticks` and a word that is somewhat
  longer-than-most-words-in-this-file, so wrapping has to move it whole.
- Second note.

### Fixed

- A fix.

## [1.0.0] - 2026-12-21

The first release.

### Added

- Everything.
EOF

convert "$work/CHANGELOG.md" 1.2.0 "$work/changelog" >"$work/log" 2>&1 || {
	cat "$work/log" >&2
	fail "converting a well-formed changelog failed"
}
versions=$(dpkg-parsechangelog -l "$work/changelog" --format rfc822 --all | sed -n 's/^Version: //p' | tr '\n' ' ')
[ "$versions" = "1.2.0~deb13 1.0.0~deb13 " ] || fail "entries for '$versions', expected 1.2.0~deb13 1.0.0~deb13"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Distribution)" = trixie ] || fail "distribution not trixie"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Date)" = "Mon, 01 Mar 2027 00:00:00 +0000" ] ||
	fail "date $(dpkg-parsechangelog -l "$work/changelog" -S Date), expected Mon, 01 Mar 2027"
! grep -q "Not released" "$work/changelog" || fail "the Unreleased notes are in the changelog"
! grep -q "Introduction" "$work/changelog" || fail "text outside any version is in the changelog"
long=$(awk 'length > 80 && !/^ -- /' "$work/changelog")
[ -z "$long" ] || fail "lines over 80 columns: $long"
# The first note, put back together, is the Markdown text word for word.
first=$(dpkg-parsechangelog -l "$work/changelog" -S Changes | sed -n '/\* Added: A long/,/\* Added: Second/p' |
	sed '$d; s/^ *\* Added: //; s/^ *//' | tr '\n' ' ')
want='A long note that runs over several lines of the Markdown file; it has a semicolon, "quotes", `backticks` and a word that is somewhat longer-than-most-words-in-this-file, so wrapping has to move it whole. '
[ "$first" = "$want" ] || fail "the first note reads
$first
expected
$want"
for line in "  * The first release." "  * Fixed: A fix." "  * Added: Everything."; do
	grep -qxF -- "$line" "$work/changelog" || fail "no line \"$line\""
done
echo "changelog of two versions: read by dpkg, Unreleased left out, wrapped within 80 columns"

# A package version whose section is missing is refused, not packaged with
# the older notes.
if convert "$work/CHANGELOG.md" 1.3.0 "$work/refused" >"$work/log" 2>&1; then
	fail "version 1.3.0 without a section was accepted"
fi
grep -q "newest released version is '1.2.0'" "$work/log" || fail "refusal without the reason: $(cat "$work/log")"
echo "a version without its section: refused"

# The project itself.
version=$(sed -n 's/^project(obs-lumavey-source VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
convert "$source/CHANGELOG.md" "$version" "$work/project" >"$work/log" 2>&1 || {
	cat "$work/log" >&2
	fail "CHANGELOG.md has no section for the project's version $version"
}
[ "$(dpkg-parsechangelog -l "$work/project" -S Version)" = "$version~deb13" ] || fail "the project's changelog's newest entry"
echo "CHANGELOG.md: newest section $version, as in CMakeLists.txt"
