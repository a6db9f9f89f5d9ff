# SPDX-License-Identifier: GPL-2.0-or-later
# Writes the Debian changelog of the package from CHANGELOG.md: one entry per
# released version ("## [X.Y.Z] - YYYY-MM-DD", newest first), its notes as
# "  * Added: ..." items wrapped at 78 columns. The "Unreleased" section is
# left out: it belongs to no version yet. The newest entry must be the
# version being packaged, so a version raised without its notes stops here.
#
#   cmake -DCHANGELOG=CHANGELOG.md -DVERSION=0.1.0 -DVERSION_SUFFIX=~deb12 \
#       -DDISTRIBUTION=bookworm -DMAINTAINER="Name <address>" -DPACKAGE=name \
#       -DOUTPUT=changelog -P cmake/DebianChangelog.cmake
#
# VERSION_SUFFIX goes onto every entry's version: the package built for one
# release carries its own history.

foreach(var CHANGELOG VERSION DISTRIBUTION MAINTAINER PACKAGE OUTPUT)
	if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
		message(FATAL_ERROR "DebianChangelog.cmake needs -D${var}=...")
	endif()
endforeach()

# Appends TEXT to the variable OUT as lines of at most 78 columns: the first
# one starts with FIRST, the others with as many spaces.
function(wrap out first text)
	string(LENGTH "${first}" indent_width)
	string(REPEAT " " ${indent_width} indent)
	# Semicolons in the text would split CMake's word list: carried through
	# as another character.
	string(ASCII 31 semicolon)
	string(REPLACE ";" "${semicolon}" text "${text}")
	string(REGEX REPLACE "[ \t\n]+" ";" words "${text}")
	set(lines "${${out}}")
	set(line "${first}")
	set(empty TRUE)
	foreach(word IN LISTS words)
		if(word STREQUAL "")
			continue()
		endif()
		string(LENGTH "${line} ${word}" width)
		if(empty)
			string(APPEND line "${word}")
			set(empty FALSE)
		elseif(width GREATER 78)
			string(APPEND lines "${line}\n")
			set(line "${indent}${word}")
		else()
			string(APPEND line " ${word}")
		endif()
	endforeach()
	string(APPEND lines "${line}\n")
	string(REPLACE "${semicolon}" ";" lines "${lines}")
	set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# RFC 2822 date of a day, midnight UTC, from GNU date.
function(rfc2822 out day)
	execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C date -u -R -d "${day} 00:00:00 UTC" OUTPUT_VARIABLE date
		OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
	if(failed OR date STREQUAL "")
		message(FATAL_ERROR "${CHANGELOG}: cannot read the date '${day}'")
	endif()
	set(${out} "${date}" PARENT_SCOPE)
endfunction()

file(STRINGS ${CHANGELOG} lines ENCODING UTF-8)
# Each released version: its header line, then its items; an item is the
# section it stands in and its text, continuation lines joined.
set(entries "")
set(body "")
set(version "")
set(section "")
set(item "")
set(first_version "")
macro(end_item)
	if(NOT item STREQUAL "" AND NOT version STREQUAL "")
		if(section STREQUAL "")
			wrap(body "  * " "${item}")
		else()
			wrap(body "  * " "${section}: ${item}")
		endif()
	endif()
	set(item "")
endmacro()
macro(end_version)
	end_item()
	if(NOT version STREQUAL "")
		if(body STREQUAL "")
			message(FATAL_ERROR "${CHANGELOG}: version ${version} lists no changes")
		endif()
		rfc2822(date "${version_day}")
		string(APPEND entries "${PACKAGE} (${version}${VERSION_SUFFIX}) ${DISTRIBUTION}; urgency=medium\n\n"
			"${body}\n -- ${MAINTAINER}  ${date}\n\n")
	endif()
	set(version "")
	set(body "")
endmacro()

foreach(line IN LISTS lines)
	if(line MATCHES "^## \\[([0-9][^]]*)\\] - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])")
		end_version()
		set(version ${CMAKE_MATCH_1})
		set(version_day ${CMAKE_MATCH_2})
		set(section "")
		if(first_version STREQUAL "")
			set(first_version ${version})
		endif()
	elseif(line MATCHES "^## ")
		# "Unreleased", or a header without a date: no entry.
		end_version()
	elseif(line MATCHES "^### +(.*)")
		end_item()
		set(section "${CMAKE_MATCH_1}")
	elseif(line MATCHES "^[-*] +(.*)")
		end_item()
		set(item "${CMAKE_MATCH_1}")
	elseif(line MATCHES "^[ \t]*$")
		end_item()
	elseif(NOT item STREQUAL "")
		string(STRIP "${line}" line)
		string(APPEND item " ${line}")
	else()
		# A paragraph of its own, such as a version's introduction ("The
		# first release.").
		string(STRIP "${line}" item)
	endif()
endforeach()
end_version()

if(NOT first_version STREQUAL VERSION)
	message(FATAL_ERROR "${CHANGELOG}: the newest released version is '${first_version}', "
		"but the package is version ${VERSION}; add its section \"## [${VERSION}] - YYYY-MM-DD\"")
endif()
file(WRITE ${OUTPUT} "${entries}")
