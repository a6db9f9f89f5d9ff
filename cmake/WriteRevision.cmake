# SPDX-License-Identifier: GPL-2.0-or-later
# Writes the header that names the build's git revision: the abbreviated
# commit, "-dirty" when tracked files differ from it, LUMAVEY_GIT_REVISION
# when that is given (a build from a source archive), "unknown" without git.
# Run at every build (cmake -DSOURCE_DIR=... -DOUTPUT=... -P); the file is
# rewritten only when the revision changes, so nothing rebuilds otherwise.

if(DEFINED LUMAVEY_GIT_REVISION AND NOT LUMAVEY_GIT_REVISION STREQUAL "")
	set(revision "${LUMAVEY_GIT_REVISION}")
else()
	set(revision "unknown")
	find_program(GIT_EXECUTABLE git)
	if(GIT_EXECUTABLE)
		execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
			OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
		if(NOT failed AND commit)
			set(revision "${commit}")
			execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
				OUTPUT_VARIABLE changes ERROR_QUIET RESULT_VARIABLE failed)
			if(NOT failed AND NOT changes STREQUAL "")
				string(APPEND revision "-dirty")
			endif()
		endif()
	endif()
endif()

set(content "// Generated at build time.\n#pragma once\n#define LUMAVEY_GIT_REVISION \"${revision}\"\n")
if(EXISTS "${OUTPUT}")
	file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
	file(WRITE "${OUTPUT}" "${content}")
endif()
