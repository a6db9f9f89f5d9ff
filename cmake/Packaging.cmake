# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package, made from the install rules by cmake/DebianPackage.cmake
# (scripts/package.sh configures a module-only build with the prefix /usr and
# builds the target "debian-package" there).

include(${CMAKE_CURRENT_LIST_DIR}/LibobsDepends.cmake)

# The libobs the module is compiled against: its API version from the headers
# and the Debian package that ships the library.
get_target_property(libobs_includes OBS::libobs INTERFACE_INCLUDE_DIRECTORIES)
find_file(LUMAVEY_OBS_CONFIG_H obs-config.h PATHS ${libobs_includes} NO_DEFAULT_PATH REQUIRED)
file(STRINGS ${LUMAVEY_OBS_CONFIG_H} api_lines REGEX "^#define LIBOBS_API_(MAJOR|MINOR)_VER ")
string(REGEX REPLACE ".*MAJOR_VER ([0-9]+).*" "\\1" LUMAVEY_LIBOBS_MAJOR "${api_lines}")
string(REGEX REPLACE ".*MINOR_VER ([0-9]+).*" "\\1" LUMAVEY_LIBOBS_MINOR "${api_lines}")

set(LUMAVEY_LIBOBS_PACKAGE "" CACHE STRING "Debian package that ships libobs (found with dpkg-query when empty)")
if(NOT LUMAVEY_LIBOBS_PACKAGE)
	get_target_property(libobs_file OBS::libobs LOCATION)
	find_program(DPKG_QUERY dpkg-query)
	if(DPKG_QUERY AND libobs_file)
		execute_process(COMMAND ${DPKG_QUERY} -S ${libobs_file} OUTPUT_VARIABLE owner ERROR_QUIET
			OUTPUT_STRIP_TRAILING_WHITESPACE)
		# "libobs0:amd64: /usr/lib/x86_64-linux-gnu/libobs.so.29"
		string(REGEX REPLACE "^([^:,]+).*" "\\1" owner "${owner}")
	endif()
	if(NOT owner)
		set(owner libobs0)
	endif()
	set(LUMAVEY_LIBOBS_PACKAGE ${owner} CACHE STRING "" FORCE)
endif()
lumavey_libobs_depends(LUMAVEY_LIBOBS_DEPENDS ${LUMAVEY_LIBOBS_PACKAGE}
	"${LUMAVEY_LIBOBS_MAJOR}.${LUMAVEY_LIBOBS_MINOR}")

set(LUMAVEY_PACKAGE_MAINTAINER "obs-lumavey-source maintainers <maintainers@obs-lumavey-source.invalid>"
	CACHE STRING "Maintainer field of the Debian package")

# The Debian release the package is built on names its version and its
# changelog's distribution: 0.1.0~deb12 on Debian 12, ~deb13 on 13, ~sid on
# unstable and testing (whose /etc/os-release has no VERSION_ID). The tilde
# sorts the package below a plain 0.1.0 and each release's below the next
# release's, so a system upgrade replaces it.
set(release_suffix "")
set(release_distribution UNRELEASED)
if(EXISTS /etc/os-release)
	file(STRINGS /etc/os-release os_release REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
	set(os_id "")
	set(os_version "")
	set(os_codename "")
	foreach(line IN LISTS os_release)
		string(REGEX REPLACE "^([A-Z_]+)=\"?([^\"]*)\"?$" "\\1;\\2" pair "${line}")
		list(GET pair 0 key)
		list(LENGTH pair n)
		if(n EQUAL 2)
			list(GET pair 1 value)
		else()
			set(value "")
		endif()
		if(key STREQUAL ID)
			set(os_id "${value}")
		elseif(key STREQUAL VERSION_ID)
			set(os_version "${value}")
		elseif(key STREQUAL VERSION_CODENAME)
			set(os_codename "${value}")
		endif()
	endforeach()
	if(os_id STREQUAL debian AND os_version MATCHES "^[0-9]+$")
		set(release_suffix "~deb${os_version}")
		set(release_distribution "${os_codename}")
	elseif(os_id STREQUAL debian)
		set(release_suffix "~sid")
		set(release_distribution unstable)
	endif()
endif()
set(LUMAVEY_PACKAGE_VERSION_SUFFIX "${release_suffix}" CACHE STRING
	"Appended to the project's version in the Debian package (found from /etc/os-release when not given)")
set(LUMAVEY_PACKAGE_DISTRIBUTION "${release_distribution}" CACHE STRING
	"Distribution named in the Debian package's changelog")
set(LUMAVEY_PACKAGE_VERSION "${PROJECT_VERSION}${LUMAVEY_PACKAGE_VERSION_SUFFIX}")

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE LUMAVEY_PACKAGE_ARCH
	OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)

# What the Debian package says of itself; cmake/DebianPackage.cmake adds the
# dependencies dpkg-shlibdeps finds, the size and the checksums.
set(LUMAVEY_PACKAGE_SUMMARY "OBS Studio source for the camera of an iPhone or iPad over USB")
set(LUMAVEY_PACKAGE_DESCRIPTION "\
Adds the source \"iOS Camera (Lumavey)\" to OBS Studio. It shows, live, the
camera picture and plays the sound that the companion app on an iPhone or
iPad sends over the USB cable. The device is found through usbmuxd by
itself, and the source reconnects when the cable is plugged in again.

Built for OBS Studio ${LUMAVEY_LIBOBS_MAJOR} (libobs ${LUMAVEY_LIBOBS_MAJOR}.${LUMAVEY_LIBOBS_MINOR}).")
set(package_config ${CMAKE_BINARY_DIR}/debian-package/config.cmake)
file(CONFIGURE OUTPUT ${package_config} @ONLY CONTENT [==[
# Generated at configure time by cmake/Packaging.cmake.
set(PACKAGE obs-lumavey-source)
set(VERSION [[@PROJECT_VERSION@]])
set(PACKAGE_VERSION [[@LUMAVEY_PACKAGE_VERSION@]])
set(VERSION_SUFFIX [[@LUMAVEY_PACKAGE_VERSION_SUFFIX@]])
set(DISTRIBUTION [[@LUMAVEY_PACKAGE_DISTRIBUTION@]])
set(ARCH [[@LUMAVEY_PACKAGE_ARCH@]])
set(MAINTAINER [[@LUMAVEY_PACKAGE_MAINTAINER@]])
set(SECTION video)
set(PRIORITY optional)
set(LIBOBS_PACKAGE [[@LUMAVEY_LIBOBS_PACKAGE@]])
set(LIBOBS_DEPENDS [[@LUMAVEY_LIBOBS_DEPENDS@]])
set(RECOMMENDS usbmuxd)
set(SUGGESTS libimobiledevice-utils)
set(SUMMARY [[@LUMAVEY_PACKAGE_SUMMARY@]])
set(DESCRIPTION [[@LUMAVEY_PACKAGE_DESCRIPTION@]])
set(MODULE_PATH [[@CMAKE_INSTALL_PREFIX@/@LUMAVEY_PLUGIN_DIR@/obs-lumavey-source.so]])
set(DOC_DIR [[@CMAKE_INSTALL_PREFIX@/@CMAKE_INSTALL_DOCDIR@]])
set(CHANGELOG [[@PROJECT_SOURCE_DIR@/CHANGELOG.md]])
set(PREFIX [[@CMAKE_INSTALL_PREFIX@]])
]==])
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS /etc/os-release)

# The package and its -dbgsym companion, in LUMAVEY_PACKAGE_DIR (or out/ of
# the build). Meant for a build with the prefix /usr (scripts/package.sh).
set(LUMAVEY_PACKAGE_DIR ${CMAKE_BINARY_DIR}/out CACHE PATH "Where the Debian package is written")
add_custom_target(debian-package
	COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DCONFIG=${package_config}
		-DSTAGE_DIR=${CMAKE_BINARY_DIR}/debian-package/stage -DOUTPUT_DIR=${LUMAVEY_PACKAGE_DIR}
		-P ${CMAKE_CURRENT_LIST_DIR}/DebianPackage.cmake
	DEPENDS obs-lumavey-source VERBATIM)

# The user-folder layout, OBS's NAME/bin/64bit/NAME.so and NAME/data/, as a
# tarball to unpack into ~/.config/obs-studio/plugins/; made from the install
# rules like the package.
set(LUMAVEY_USER_TARBALL
	${CMAKE_BINARY_DIR}/obs-lumavey-source-${PROJECT_VERSION}-obs${LUMAVEY_LIBOBS_MAJOR}-${CMAKE_SYSTEM_PROCESSOR}.tar.gz)
add_custom_target(user-tarball
	COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSTAGE_DIR=${CMAKE_BINARY_DIR}/user-tarball
		-DPLUGIN_DIR=${LUMAVEY_PLUGIN_DIR} -DPLUGIN_DATA_DIR=${LUMAVEY_PLUGIN_DATA_DIR}
		-DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE -DOUTPUT=${LUMAVEY_USER_TARBALL}
		-P ${CMAKE_CURRENT_LIST_DIR}/UserTarball.cmake
	DEPENDS obs-lumavey-source VERBATIM)
