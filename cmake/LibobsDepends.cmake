# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian dependency that ties a build to the libobs ABI it was compiled
# against. OBS skips a source type whose obs_source_info is larger than its
# own, and the record grows between releases, so a module built against
# libobs M.m needs at least M.m and must not meet M+1 (nor its pre-releases,
# hence the tilde).
#
# In a project: include() it and call lumavey_libobs_depends(VAR PACKAGE VERSION).
# As a script, for a version other than the one at hand:
#   cmake -DLIBOBS_PACKAGE=libobs0 -DLIBOBS_VERSION=30.2.0 -P cmake/LibobsDepends.cmake

function(lumavey_libobs_depends out package version)
	if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)")
		message(FATAL_ERROR "Cannot read a libobs version from '${version}'")
	endif()
	set(major ${CMAKE_MATCH_1})
	set(minor ${CMAKE_MATCH_2})
	math(EXPR next "${major} + 1")
	set(${out} "${package} (>= ${major}.${minor}), ${package} (<< ${next}~)" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
	lumavey_libobs_depends(depends "${LIBOBS_PACKAGE}" "${LIBOBS_VERSION}")
	message(NOTICE "${depends}")
endif()
