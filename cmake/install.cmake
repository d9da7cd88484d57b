# SPDX-License-Identifier: MIT
# What `cmake --install` and the Debian package put on a machine: the tool,
# the module and its kernel layer with versioned sonames, the public headers
# under wpg_filter/, a pkg-config file and a CMake package configuration
# (imported targets wpg_filter::Qmfwpgu and wpg_filter::Qmkrnu), the man page
# and the licence.
include(CMakePackageConfigHelpers)

set(WPG_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wpg_filter)

# The installed tool finds the libraries beside it through a RUNPATH relative
# to its own folder, unless they land in a folder the loader searches anyway.
# Nothing installed keeps a RUNPATH into the build tree.
if(WPG_BUILD_TOOL)
  set(wpg_tool_runpath "")
  list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} wpg_libdir_is_system)
  if(wpg_libdir_is_system EQUAL -1)
    file(RELATIVE_PATH wpg_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set(wpg_tool_runpath "$ORIGIN/${wpg_bin_to_lib}")
  endif()
  install(TARGETS wpg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  wpg_install_runpath(wpg ${CMAKE_INSTALL_BINDIR} "${wpg_tool_runpath}")
endif()

install(TARGETS Qmkrnu Qmfwpgu EXPORT wpg_filter_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The installed module keeps no run path: the kernel beside it is found as its
# host's libraries are.
wpg_install_runpath(Qmfwpgu ${CMAKE_INSTALL_LIBDIR} "")
list(TRANSFORM WPG_PUBLIC_HEADERS PREPEND ${WPG_INTERNAL_INCLUDE}/ OUTPUT_VARIABLE wpg_public_header_paths)
install(FILES ${wpg_public_header_paths} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wpg_filter)

install(EXPORT wpg_filter_targets NAMESPACE wpg_filter:: DESTINATION ${WPG_CMAKE_PACKAGE_DIR})
configure_package_config_file(cmake/wpg_filter-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/wpg_filter-config.cmake INSTALL_DESTINATION ${WPG_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/wpg_filter-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wpg_filter-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/wpg_filter-config-version.cmake DESTINATION ${WPG_CMAKE_PACKAGE_DIR})

# The pkg-config file finds the prefix from its own folder, so that it holds
# wherever the files are unpacked.
file(RELATIVE_PATH WPG_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" WPG_PC_TO_PREFIX "${WPG_PC_TO_PREFIX}")
configure_file(cmake/wpg_filter.pc.in ${CMAKE_CURRENT_BINARY_DIR}/wpg_filter.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wpg_filter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wpg.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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
configure_file(cmake/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
install(FILES LICENSE README.md CHANGELOG.md ${wpg_debian_changelog} ${CMAKE_CURRENT_BINARY_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# One Debian package holding every component that an install rule names (no
# component list, no per-component packages), so that a later rule lands in it
# with no change here. Build it from a tree configured for the prefix /usr.
set(CPACK_PACKAGE_NAME ${WPG_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WPG_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WPG version 1 raster image filter module, kernel layer and tool")
set(CPACK_PACKAGE_DESCRIPTION "A filter module for raster images in the WPG version 1 format
(bitmaps of 1, 4 and 8 bits per pixel, colour maps, run-length coded rows),
its kernel layer, the headers, pkg-config and CMake files that hosts build
against, and the wpg tool, which describes WPG files and converts them to
and from PNG and PNM.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEB_COMPONENT_INSTALL OFF)
# The ldconfig trigger that lintian asks for; CPack adds its own ldconfig calls too.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
