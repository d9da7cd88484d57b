# SPDX-License-Identifier: MIT
# Run by CPack once the packages are made (CPACK_POST_BUILD_SCRIPTS). CPack
# gives every package with libraries under /usr/lib a postinst and a postrm
# that only call ldconfig; the package's ldconfig trigger (triggers beside
# this file) has dpkg do that, and Debian wants no maintainer script to call
# it. Such a package is made again without those two scripts, its files and
# its other control files unchanged.
set(cpack_ldconfig_script "^#!/bin/sh\n\nset -e\n\nif \\[ \"\\$1\" = \"(configure|remove)\" \\]; then\n\tldconfig\nfi\n?$")

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(unpacked ${package}.unpacked)
  file(REMOVE_RECURSE ${unpacked})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  set(dropped FALSE)
  foreach(script postinst postrm)
    set(path ${unpacked}/DEBIAN/${script})
    if(EXISTS ${path})
      file(READ ${path} text)
      if(text MATCHES "${cpack_ldconfig_script}")
        file(REMOVE ${path})
        set(dropped TRUE)
      endif()
    endif()
  endforeach()
  if(dropped)
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${unpacked} ${package}
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${unpacked})
endforeach()
