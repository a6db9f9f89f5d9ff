# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the Debian package from the install rules, the way Debian's own
# packages are made:
#   PACKAGE_VERSION_ARCH.deb         the module stripped, its data, the
#       copyright notice and the changelog (from CHANGELOG.md);
#   PACKAGE-dbgsym_VERSION_ARCH.deb  the module's debug symbols, in
#       /usr/lib/debug/.build-id/, where gdb and debuginfod look for them.
# Depends: what dpkg-shlibdeps finds for the module, except libobs, which is
# pinned to the major version the module was built against (LIBOBS_DEPENDS):
# one entry for libobs, not a second, looser one beside it.
# Input: BUILD_DIR, CONFIG (written by cmake/Packaging.cmake), STAGE_DIR,
# OUTPUT_DIR. Prints "Debian package: PATH" for each file made.

include(${CONFIG})
if(ARCH STREQUAL "")
	message(FATAL_ERROR "No Debian architecture (dpkg --print-architecture) was found at configure time")
endif()

# Runs a command, stops with its output when it fails; OUT (optional) gets
# its standard output.
function(run)
	cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUT;DIR" "COMMAND")
	if(NOT arg_DIR)
		set(arg_DIR ${STAGE_DIR})
	endif()
	execute_process(COMMAND ${arg_COMMAND} WORKING_DIRECTORY ${arg_DIR} RESULT_VARIABLE failed
		OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
	if(failed)
		list(JOIN arg_COMMAND " " command)
		message(FATAL_ERROR "${command} failed (${failed}):\n${out}\n${err}")
	endif()
	if(err)
		message(STATUS "${err}")
	endif()
	if(arg_OUT)
		set(${arg_OUT} "${out}" PARENT_SCOPE)
	endif()
endfunction()

# dpkg's Installed-Size: KiB, each file rounded up, one for each folder.
function(installed_size out root)
	file(GLOB_RECURSE files LIST_DIRECTORIES true ${root}/*)
	set(total 0)
	foreach(f IN LISTS files)
		if(IS_DIRECTORY ${f} OR IS_SYMLINK ${f})
			math(EXPR total "${total} + 1")
		else()
			file(SIZE ${f} size)
			math(EXPR total "${total} + (${size} + 1023) / 1024")
		endif()
	endforeach()
	set(${out} ${total} PARENT_SCOPE)
endfunction()

# DEBIAN/md5sums of a staged tree (paths without the leading slash, sorted)
# and the package itself.
function(build_deb root control output)
	file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
	list(SORT files)
	set(sums "")
	foreach(f IN LISTS files)
		if(IS_SYMLINK ${root}/${f})
			continue()
		endif()
		file(MD5 ${root}/${f} md5)
		string(APPEND sums "${md5}  ${f}\n")
	endforeach()
	installed_size(size ${root})
	file(MAKE_DIRECTORY ${root}/DEBIAN)
	string(REPLACE "@INSTALLED_SIZE@" "${size}" control "${control}")
	file(WRITE ${root}/DEBIAN/control "${control}")
	file(WRITE ${root}/DEBIAN/md5sums "${sums}")
	# Folders 755, files 644 (none is executable), whatever the umask.
	file(GLOB_RECURSE paths LIST_DIRECTORIES true ${root}/*)
	foreach(p IN LISTS paths)
		if(IS_SYMLINK ${p})
			continue()
		elseif(IS_DIRECTORY ${p})
			file(CHMOD ${p} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
				WORLD_READ WORLD_EXECUTE)
		else()
			file(CHMOD ${p} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
		endif()
	endforeach()
	run(COMMAND dpkg-deb --root-owner-group -Zxz --build ${root} ${output})
	message(STATUS "Debian package: ${output}")
endfunction()

file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR} ${OUTPUT_DIR})
# Laid out as debhelper does (debian/PACKAGE/), where dpkg-shlibdeps expects
# the files it analyses.
set(main ${STAGE_DIR}/debian/${PACKAGE})
set(dbgsym ${STAGE_DIR}/debian/${PACKAGE}-dbgsym)
run(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${main} ${CMAKE_COMMAND} --install ${BUILD_DIR})
set(module ${main}${MODULE_PATH})
if(NOT EXISTS ${module})
	message(FATAL_ERROR "The install made no ${MODULE_PATH}")
endif()

# The debug symbols go to the -dbgsym package, named by the module's build
# ID; the module keeps a link to them and loses the rest (as dh_strip does).
run(COMMAND readelf -n ${module} OUT notes)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
	message(FATAL_ERROR "${MODULE_PATH} has no build ID")
endif()
set(build_id ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
set(debug_file ${dbgsym}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
file(MAKE_DIRECTORY ${dbgsym}/usr/lib/debug/.build-id/${CMAKE_MATCH_1})
run(COMMAND objcopy --only-keep-debug --compress-debug-sections ${module} ${debug_file})
run(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded ${module})
run(COMMAND objcopy --add-gnu-debuglink=${debug_file} ${module})
# Its documentation is the package's, as with Debian's own -dbgsym packages.
get_filename_component(doc_parent ${DOC_DIR} DIRECTORY)
get_filename_component(doc_name ${DOC_DIR} NAME)
file(MAKE_DIRECTORY ${dbgsym}${doc_parent})
file(CREATE_LINK ${doc_name} ${dbgsym}${DOC_DIR}-dbgsym SYMBOLIC)

# The changelog: a native package's, so "changelog.gz", compressed without a
# time stamp.
run(COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${CHANGELOG} -DVERSION=${VERSION} -DVERSION_SUFFIX=${VERSION_SUFFIX}
	-DDISTRIBUTION=${DISTRIBUTION} -DMAINTAINER=${MAINTAINER} -DPACKAGE=${PACKAGE}
	-DOUTPUT=${STAGE_DIR}/changelog -P ${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake)
file(MAKE_DIRECTORY ${main}${DOC_DIR})
execute_process(COMMAND gzip -9nc ${STAGE_DIR}/changelog OUTPUT_FILE ${main}${DOC_DIR}/changelog.gz
	RESULT_VARIABLE failed)
if(failed)
	message(FATAL_ERROR "gzip failed on ${STAGE_DIR}/changelog")
endif()

# The libraries the module links, through the packages that ship them.
# dpkg-shlibdeps reads debian/control of the folder it runs in.
file(WRITE ${STAGE_DIR}/debian/control "")
run(COMMAND dpkg-shlibdeps -O -x${LIBOBS_PACKAGE} -e${module} OUT shlibs)
if(NOT shlibs MATCHES "^shlibs:Depends=(.+)$")
	message(FATAL_ERROR "dpkg-shlibdeps found no dependencies: ${shlibs}")
endif()
set(depends "${LIBOBS_DEPENDS}, ${CMAKE_MATCH_1}")

# A description's lines start with a space; an empty line is " .".
string(REGEX REPLACE "\n\n" "\n.\n" description "${DESCRIPTION}")
string(REGEX REPLACE "\n" "\n " description "${description}")

set(deb ${OUTPUT_DIR}/${PACKAGE}_${PACKAGE_VERSION}_${ARCH}.deb)
set(dbgsym_deb ${OUTPUT_DIR}/${PACKAGE}-dbgsym_${PACKAGE_VERSION}_${ARCH}.deb)
build_deb(${main} "\
Package: ${PACKAGE}
Version: ${PACKAGE_VERSION}
Architecture: ${ARCH}
Maintainer: ${MAINTAINER}
Installed-Size: @INSTALLED_SIZE@
Depends: ${depends}
Recommends: ${RECOMMENDS}
Suggests: ${SUGGESTS}
Section: ${SECTION}
Priority: ${PRIORITY}
Description: ${SUMMARY}
 ${description}
" ${deb})
build_deb(${dbgsym} "\
Package: ${PACKAGE}-dbgsym
Source: ${PACKAGE}
Version: ${PACKAGE_VERSION}
Auto-Built-Package: debug-symbols
Architecture: ${ARCH}
Maintainer: ${MAINTAINER}
Installed-Size: @INSTALLED_SIZE@
Depends: ${PACKAGE} (= ${PACKAGE_VERSION})
Section: debug
Priority: optional
Description: debug symbols for ${PACKAGE}
Build-Ids: ${build_id}
" ${dbgsym_deb})
file(REMOVE_RECURSE ${STAGE_DIR})
