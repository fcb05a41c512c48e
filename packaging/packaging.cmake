# Documentation and packages built to Debian's conventions: a machine-readable
# copyright file and a changelog in every package's doc folder, man pages
# gzipped, and one package, kavtools, of the programs, the runtime library
# and the quantizer, made by scripts/package.sh. It carries no model:
# kavmask --fetch-model fetches one from the model hub.

set(doc_work ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${doc_work}/kavtools/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${doc_work}/changelog @ONLY)

# gzip -9n: the same bytes on every build (no name, no time stamp).
set(gzipped)
foreach(source IN ITEMS ${doc_work}/changelog ${PROJECT_SOURCE_DIR}/docs/man/kavtone.1
                        ${PROJECT_SOURCE_DIR}/docs/man/kavmask.1)
  get_filename_component(name ${source} NAME)
  set(target ${doc_work}/${name}.gz)
  add_custom_command(OUTPUT ${target}
    COMMAND gzip -9n -c ${source} > ${target}
    DEPENDS ${source} VERBATIM)
  list(APPEND gzipped ${target})
endforeach()
add_custom_target(kavtools_docs ALL DEPENDS ${gzipped})

install(PROGRAMS ${doc_work}/kavtone.1.gz ${doc_work}/kavmask.1.gz DESTINATION share/man/man1 COMPONENT tools
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${doc_work}/kavtools/copyright ${doc_work}/changelog.gz DESTINATION share/doc/kavtools COMPONENT tools)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME kavtools COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavtools)
set(CPACK_PACKAGE_VENDOR "kavtools")
set(CPACK_PACKAGE_CONTACT "${KAV_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kavtools)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "pitch shift for raw audio and foreground mattes for video frames
kavtone shifts the pitch of raw 32-bit float audio by a number of
semitones, keeping its duration, with the Rubber Band Library's finer
engine. kavmask writes a grayscale foreground matte for every frame of a
video file or a folder of JPEG or PNG frames, with a segmentation model
of the user's choice run on the CPU; kavmask --fetch-model fetches one
from the model hub (ISNet by default) and makes its int8 form with ONNX
Runtime's quantizer. Both are meant to be started by a host program as
child processes.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# The runtime the package carries itself satisfies kavmask's need of it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${KAV_DEPS_DIR}/onnxruntime/lib)
# The quantizer kavmask --fetch-model runs: Debian's Python, in a venv of
# pinned wheels that it makes on first use. The calibration images, for a
# model without a committed calibration, come from these packages.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "python3, python3-venv")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "opencv-doc, python3-skimage, python-matplotlib-data")
include(CPack)
