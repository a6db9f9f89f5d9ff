# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package, made by CPack from the install rules (scripts/package.sh
# configures a module-only build with the prefix /usr and runs cpack there).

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

set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME obs-lumavey-source)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OBS Studio source for the camera of an iPhone or iPad over USB")
set(CPACK_PACKAGE_DESCRIPTION "\
Adds the source \"iOS Camera (Lumavey)\" to OBS Studio. It shows, live, the
camera picture and plays the sound that the companion app on an iPhone or
iPad sends over the USB cable. The device is found through usbmuxd by
itself, and the source reconnects when the cable is plugged in again.

Built for OBS Studio ${LUMAVEY_LIBOBS_MAJOR} (libobs ${LUMAVEY_LIBOBS_MAJOR}.${LUMAVEY_LIBOBS_MINOR}).")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LUMAVEY_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps's findings are appended to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${LUMAVEY_LIBOBS_DEPENDS})
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS usbmuxd)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS libimobiledevice-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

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
