# SPDX-License-Identifier: MIT
# What `cmake --install` and the Debian packages put on a machine, in four
# install components, each of which CPack makes into one Debian package:
#
#   runtime      libqmfwpgu20     the module and its kernel layer (sonames .so.20)
#   development  libqmfwpgu-dev   headers, .so links, pkg-config and CMake files
#   tool         wpg              the wpg tool, its man page, the thumbnailer entry
#   python       python3-wpg      the Python package (python/CMakeLists.txt)
#
# A plain `cmake --install` installs all four; every package has its
# copyright file and changelog in share/doc/<package>/.
include(CMakePackageConfigHelpers)

set(WPG_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wpg_filter)
set(WPG_SOURCE_PACKAGE wpg-filter)

# The Debian packages, named as Debian names a library's packages: the
# run-time package after the module's soname (which holds the kernel's too:
# the two are one interface and change together), the development package
# after the library without its version.
string(TOLOWER "libQmfwpgu${PROJECT_VERSION_MAJOR}" WPG_RUNTIME_PACKAGE)
set(WPG_DEVELOPMENT_PACKAGE libqmfwpgu-dev)
set(WPG_TOOL_PACKAGE wpg)
set(WPG_PYTHON_PACKAGE python3-wpg)

if(WPG_BUILD_TOOL)
  install(TARGETS wpg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  wpg_runpath_to_libdir(wpg_tool_runpath ${CMAKE_INSTALL_BINDIR})
  wpg_install_runpath(wpg ${CMAKE_INSTALL_BINDIR} "${wpg_tool_runpath}" tool)
endif()

install(TARGETS Qmkrnu Qmfwpgu EXPORT wpg_filter_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The installed module keeps no run path: the kernel beside it is found as its
# host's libraries are.
wpg_install_runpath(Qmfwpgu ${CMAKE_INSTALL_LIBDIR} "" runtime)
list(TRANSFORM WPG_PUBLIC_HEADERS PREPEND ${WPG_INTERNAL_INCLUDE}/ OUTPUT_VARIABLE wpg_public_header_paths)
install(FILES ${wpg_public_header_paths} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wpg_filter
  COMPONENT development)

install(EXPORT wpg_filter_targets NAMESPACE wpg_filter:: DESTINATION ${WPG_CMAKE_PACKAGE_DIR}
  COMPONENT development)
configure_package_config_file(cmake/wpg_filter-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/wpg_filter-config.cmake INSTALL_DESTINATION ${WPG_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/wpg_filter-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wpg_filter-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/wpg_filter-config-version.cmake DESTINATION ${WPG_CMAKE_PACKAGE_DIR}
  COMPONENT development)

# The pkg-config file names its prefix as it is where the libraries go to a
# system folder (the prefix /usr), so that pkg-config recognises the system's
# include and library folders and leaves them out. Elsewhere it finds the
# prefix from its own folder, so that an installed tree may move, as the
# tool's and the extension's run paths let it.
if(WPG_LIBDIR_IS_SYSTEM)
  set(WPG_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH wpg_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" wpg_pc_to_prefix "${wpg_pc_to_prefix}")
  set(WPG_PC_PREFIX "\${pcfiledir}/${wpg_pc_to_prefix}")
endif()
configure_file(cmake/wpg_filter.pc.in ${CMAKE_CURRENT_BINARY_DIR}/wpg_filter.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wpg_filter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# Debian wants man pages and changelogs compressed, without a time stamp.
function(wpg_gzipped_file target source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

if(WPG_BUILD_TOOL)
  configure_file(doc/wpg.1.in ${CMAKE_CURRENT_BINARY_DIR}/wpg.1 @ONLY)
  wpg_gzipped_file(wpg_man_page ${CMAKE_CURRENT_BINARY_DIR}/wpg.1 ${CMAKE_CURRENT_BINARY_DIR}/wpg.1.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wpg.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${WPG_TOOL_PACKAGE}
    COMPONENT tool)
endif()

# Debian's changelog and copyright file: the project's own, in the forms
# Debian reads them.
set(WPG_PACKAGE_CONTACT "WPG filter maintainers <wpg-filter@example.org>")
string(TIMESTAMP WPG_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(cmake/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
set(wpg_debian_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
wpg_gzipped_file(wpg_debian_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog ${wpg_debian_changelog})
# The licence below its first two lines (title, copyright), indented as the
# copyright format wants it, blank lines as " .".
file(STRINGS LICENSE wpg_license_lines)
list(SUBLIST wpg_license_lines 4 -1 wpg_license_lines)
set(WPG_LICENSE_TEXT "")
foreach(line IN LISTS wpg_license_lines)
  if(line STREQUAL "")
    string(APPEND WPG_LICENSE_TEXT " .\n")
  else()
    string(APPEND WPG_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" WPG_LICENSE_TEXT "${WPG_LICENSE_TEXT}")
configure_file(cmake/debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)

# wpg_debian_package(COMPONENT PACKAGE SECTION DESCRIPTION): the component
# becomes the Debian package PACKAGE, its documentation folder gets the
# copyright file (which holds the licence) and the changelog, and a package
# other than the run-time one depends on the run-time package of the same
# version, and each replaces the single package of earlier releases.
# DESCRIPTION: the synopsis, a new line, the long description.
set(WPG_DEBIAN_COMPONENTS "")
macro(wpg_debian_package component package section description)
  string(TOUPPER ${component} wpg_key)
  set(CPACK_DEBIAN_${wpg_key}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${wpg_key}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${wpg_key}_DESCRIPTION "${description}")
  if(NOT "${component}" STREQUAL "runtime")
    set(CPACK_COMPONENT_${wpg_key}_DEPENDS runtime)
  endif()
  # The four take over the files of the one package that held them all up to
  # this version.
  set(CPACK_DEBIAN_${wpg_key}_PACKAGE_BREAKS "${WPG_SOURCE_PACKAGE} (<= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_${wpg_key}_PACKAGE_REPLACES "${WPG_SOURCE_PACKAGE} (<= ${PROJECT_VERSION})")
  install(FILES ${wpg_debian_changelog} ${CMAKE_CURRENT_BINARY_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  list(APPEND WPG_DEBIAN_COMPONENTS ${component})
endmacro()

wpg_debian_package(runtime ${WPG_RUNTIME_PACKAGE} libs
  "WPG version 1 raster image filter module (run-time libraries)
The filter module libQmfwpgu.so.${PROJECT_VERSION_MAJOR} describes raster images in the WPG version 1
format (bitmaps of 1, 4 and 8 bits per pixel, colour maps, run-length coded
rows), decodes them row by row into a host's bitmap and writes a host's
bitmap as a new file. Its kernel layer libQmkrnu.so.${PROJECT_VERSION_MAJOR} provides the files,
memory and palettes the module imports.")
wpg_debian_package(development ${WPG_DEVELOPMENT_PACKAGE} libdevel
  "WPG version 1 raster image filter module (development files)
The headers of the host records, callbacks, result codes and kernel
operations, and the pkg-config package wpg_filter and the CMake package
wpg_filter with which a host builds against the filter module libQmfwpgu
and its kernel layer libQmkrnu.")
if(WPG_BUILD_TOOL)
  wpg_debian_package(tool ${WPG_TOOL_PACKAGE} graphics
    "Describe and convert WPG version 1 raster images
The wpg tool describes WPG files, checks that they decode, converts them to
and from PNG and PNM one at a time or in batches, and makes the thumbnails
of the desktop's thumbnailer entry it installs. It uses the filter module
libQmfwpgu as any host would.")
endif()
if(TARGET wpg_python)
  wpg_debian_package(python ${WPG_PYTHON_PACKAGE} python
    "Python 3 package for WPG version 1 raster images
The package wpg reads WPG files into NumPy arrays and writes arrays as WPG
files through the filter module libQmfwpgu; wpg.pillow makes Pillow open
and save WPG files.")
  # Byte-compiled at install and cleaned at removal, as Debian's Python
  # packages are.
  foreach(script postinst prerm)
    configure_file(cmake/debian/python.${script}.in ${CMAKE_CURRENT_BINARY_DIR}/debian-python/${script} @ONLY)
    list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian-python/${script})
  endforeach()
endif()

# The packages are made by `cpack -G DEB` in a tree configured for the prefix
# /usr. A later install rule needs a component of these four to land in a
# package (the package check in scripts/test.sh tells when one does not).
set(CPACK_PACKAGE_NAME ${WPG_SOURCE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WPG_PACKAGE_CONTACT})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${WPG_DEBIAN_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${WPG_SOURCE_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps finds the libraries of the run-time package in the build
# tree; the dependency on that package comes from the component's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${WPG_LIBRARY_BUILD_DIR})
# The shlibs file of the run-time package: a host built against this version
# runs with any later one of the same soname.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The ldconfig trigger that lintian asks for, in place of the ldconfig calls
# that CPack writes into maintainer scripts and the post-build script takes
# out again.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/without-ldconfig-calls.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
