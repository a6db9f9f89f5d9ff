# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the build into a staging prefix and packs it in OBS's user-folder
# layout:
#   obs-lumavey-source/bin/64bit/obs-lumavey-source.so
#   obs-lumavey-source/data/...
#   obs-lumavey-source/LICENSE
# Input: BUILD_DIR, STAGE_DIR, PLUGIN_DIR and PLUGIN_DATA_DIR (relative to
# the prefix), LICENSE, OUTPUT.

file(REMOVE_RECURSE ${STAGE_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE_DIR}/prefix --strip
	OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
	message(FATAL_ERROR "Installing into ${STAGE_DIR}/prefix failed")
endif()

set(plugin ${STAGE_DIR}/tree/obs-lumavey-source)
file(MAKE_DIRECTORY ${plugin}/bin/64bit ${plugin}/data)
file(COPY ${STAGE_DIR}/prefix/${PLUGIN_DIR}/obs-lumavey-source.so DESTINATION ${plugin}/bin/64bit)
file(COPY ${STAGE_DIR}/prefix/${PLUGIN_DATA_DIR}/ DESTINATION ${plugin}/data)
file(COPY ${LICENSE} DESTINATION ${plugin})

file(REMOVE ${OUTPUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUTPUT} obs-lumavey-source WORKING_DIRECTORY ${STAGE_DIR}/tree
	RESULT_VARIABLE failed)
if(failed)
	message(FATAL_ERROR "Packing ${OUTPUT} failed")
endif()
file(REMOVE_RECURSE ${STAGE_DIR})
message(STATUS "User-folder tarball: ${OUTPUT}")
