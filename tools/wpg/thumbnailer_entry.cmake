# SPDX-License-Identifier: MIT
# Run when installing: writes the thumbnailer entry from its template with
# the path the tool is installed at, taken from this install's prefix, and
# installs it. A thumbnail service runs the entry's command with its own
# PATH, which need not hold the tool's folder.
#   wpg_entry_template, wpg_entry   the template and the entry to write
#   wpg_bindir, wpg_datadir         as GNUInstallDirs gives them
function(wpg_installed_path result dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE)
  set(${result} "${dir}" PARENT_SCOPE)
endfunction()

wpg_installed_path(bindir "${wpg_bindir}")
wpg_installed_path(datadir "${wpg_datadir}")
set(WPG_THUMBNAILER_TOOL "${bindir}/wpg")
# Exec quotes a path with spaces as desktop entries quote an argument; the
# characters that would need escapes on two levels of that file are refused.
if(WPG_THUMBNAILER_TOOL MATCHES "[\"`$\\\\%\n]")
  message(FATAL_ERROR "the thumbnailer entry cannot name ${WPG_THUMBNAILER_TOOL}: "
    "its path holds one of \" ` $ \\ % or a line break; install under another prefix")
elseif(WPG_THUMBNAILER_TOOL MATCHES "^[A-Za-z0-9_./+@:-]+$")
  set(WPG_THUMBNAILER_EXEC "${WPG_THUMBNAILER_TOOL}")
else()
  set(WPG_THUMBNAILER_EXEC "\"${WPG_THUMBNAILER_TOOL}\"")
endif()
configure_file("${wpg_entry_template}" "${wpg_entry}" @ONLY)
file(INSTALL DESTINATION "${datadir}/thumbnailers" TYPE FILE FILES "${wpg_entry}")
