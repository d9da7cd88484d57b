# SPDX-License-Identifier: MIT
# Run paths of the installed binaries, in the build tree and once installed,
# without an empty entry: the loader takes one for the current directory.
#
# CMake would link an installed target with the build tree's run path and
# edit it in place on install, having made room by appending ':' to it: an
# empty entry in every build tree. (Relinking on install instead needs a build
# step before `cmake --install` and does not work with Ninja.) So such a
# target is linked with the build tree's library folder alone, written with
# trailing '/' (still that one folder) to make the room, and the install
# writes the installed run path over it, or removes it when that is empty.
set(WPG_LIBRARY_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR})

# After the target's install(TARGETS): wpg_install_runpath(TARGET DESTINATION
# RUNPATH [COMPONENT]), DESTINATION as given to install(TARGETS).
function(wpg_install_runpath target destination runpath)
  if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    return()
  endif()
  # At least one '/' whenever there is a run path to write, so that a change
  # between none and some relinks the target: an earlier installed copy whose
  # run path was removed never passes for up to date, since none can be
  # written into it.
  set(build_runpath ${WPG_LIBRARY_BUILD_DIR})
  if(NOT runpath STREQUAL "")
    string(APPEND build_runpath "/")
  endif()
  string(LENGTH "${build_runpath}" have)
  string(LENGTH "${runpath}" need)
  while(have LESS need)
    string(APPEND build_runpath "/")
    math(EXPR have "${have} + 1")
  endwhile()
  # Folders of libraries from outside the project come along, as they would
  # in CMake's own build-tree run path; the install drops them, as before.
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${build_runpath}" INSTALL_RPATH_USE_LINK_PATH ON)
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  string(REPLACE "$" "\\$" runpath "${runpath}")
  set(component)
  if(ARGC GREATER 3)
    set(component COMPONENT ${ARGV3})
  endif()
  install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}${destination}/$<TARGET_FILE_NAME:${target}>\"
  NEW_RPATH \"${runpath}\")" ${component})
endfunction()

# Whether the installed libraries land in a folder that the loader and the
# linker search anyway, as /usr/lib/<multiarch> does for the prefix /usr
# (GNUInstallDirs is included before this file).
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  set(WPG_LIBDIR_IS_SYSTEM ON)
else()
  set(WPG_LIBDIR_IS_SYSTEM OFF)
endif()

# wpg_runpath_to_libdir(VAR DESTINATION): the run path with which a binary
# installed in DESTINATION (relative to the prefix) finds the installed
# libraries: none in a folder the loader searches anyway, else one relative to
# the binary's own folder, so that the installed tree may move.
function(wpg_runpath_to_libdir var destination)
  set(runpath "")
  if(NOT WPG_LIBDIR_IS_SYSTEM)
    file(RELATIVE_PATH to_libdir /${destination} /${CMAKE_INSTALL_LIBDIR})
    set(runpath "$ORIGIN/${to_libdir}")
  endif()
  set(${var} "${runpath}" PARENT_SCOPE)
endfunction()
