# SPDX-License-Identifier: MIT
# The plugins that the tool loads only once a conversion needs them
# (host/plugins.h): each NAME.so in the folder wpg/ beside the module's
# library, in the build tree and in an install, with the tool. A plugin
# exports its entries function alone and is handed the entries of the build
# that loads it only when it is of that build.
set(WPG_PLUGIN_BUILD "${PROJECT_VERSION}")
set(WPG_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin_exports.map)
set(WPG_PLUGIN_FOLDER wpg)

# Everything that loads the plugins depends on this target, so that building
# it builds them.
add_custom_target(wpg_plugins)

# wpg_add_plugin(TARGET NAME SOURCES source... LINK library...)
function(wpg_add_plugin target name)
  cmake_parse_arguments(PARSE_ARGV 2 plugin "" "" "SOURCES;LINK")
  add_library(${target} MODULE ${plugin_SOURCES})
  target_link_libraries(${target} PRIVATE ${plugin_LINK})
  target_compile_definitions(${target} PRIVATE WPG_PLUGIN_BUILD="${WPG_PLUGIN_BUILD}")
  target_link_options(${target} PRIVATE -Wl,--version-script=${WPG_PLUGIN_EXPORTS})
  # Sanitized plugins leave the sanitizer run-time to the executable.
  if(NOT WPG_SANITIZE AND NOT WPG_BUILD_FUZZERS)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name} LINK_DEPENDS ${WPG_PLUGIN_EXPORTS}
    LIBRARY_OUTPUT_DIRECTORY ${WPG_LIBRARY_BUILD_DIR}/${WPG_PLUGIN_FOLDER})
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${WPG_PLUGIN_FOLDER} COMPONENT tool)
  # The module and the kernel it may link are loaded before it is.
  wpg_install_runpath(${target} ${CMAKE_INSTALL_LIBDIR}/${WPG_PLUGIN_FOLDER} "" tool)
  add_dependencies(wpg_plugins ${target})
endfunction()
