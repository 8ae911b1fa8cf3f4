# Installing and packaging. `cmake --install` lays out one program folder (the executables beside
# their resources, which they find from their real location) under <prefix>/lib/vireon, links to
# the commands in <prefix>/bin, and the desktop entry, metainfo and hicolor icons under
# <prefix>/share. A packaged build installs to /opt/vireon unless told otherwise; the Debian
# package installs to /usr, the tarball holds the same tree under one top folder.
set(VIREON_INSTALL_APP_DIR lib/vireon)
set(VIREON_INSTALL_BIN_DIR bin)
set(VIREON_INSTALL_COMMANDS vireon vireon-audit vireon-report vireon-registry)
# The Windows build has no Linux desktop integration; its installer is made separately.
if(WIN32)
  return()
endif()
if(VIREON_FROZEN AND CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/vireon CACHE PATH "Install prefix" FORCE)
endif()
# `install` and CPack take what the build made; they do not build everything first (benchmarks,
# tests), which keeps a package build to the program's own targets.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The commands in bin/ are relative links into the program folder, so the tree moves as a whole.
file(RELATIVE_PATH VIREON_BIN_TO_APP /p/${VIREON_INSTALL_BIN_DIR} /p/${VIREON_INSTALL_APP_DIR})
set(VIREON_LINK_DIR ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${VIREON_LINK_DIR})
foreach(cmd IN LISTS VIREON_INSTALL_COMMANDS)
  file(CREATE_LINK ${VIREON_BIN_TO_APP}/${cmd} ${VIREON_LINK_DIR}/${cmd} SYMBOLIC)
  install(FILES ${VIREON_LINK_DIR}/${cmd} DESTINATION ${VIREON_INSTALL_BIN_DIR})
endforeach()

# The page as the build assembles it in the resource folder (its files and the chart library).
install(DIRECTORY ${VIREON_BIN_DIR}/webapp/static DESTINATION ${VIREON_INSTALL_APP_DIR}/webapp)

# The desktop menu: entry, metainfo, and the icon at the hicolor sizes, rendered from the SVG at
# build time (gdk-pixbuf's SVG loader, as src/resources/make-icon.sh does for the .ico).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vireon.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/io.github.vireon.Vireon.metainfo.xml DESTINATION share/metainfo)
# Debian wants the copyright notice of every package in its documentation folder.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/vireon)
install(FILES ${CMAKE_SOURCE_DIR}/src/resources/icon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME vireon.svg)
set(VIREON_ICON_SIZES 16 24 32 48 64 128 256)
find_program(VIREON_THUMBNAILER gdk-pixbuf-thumbnailer)
if(VIREON_THUMBNAILER)
  set(icon_outputs "")
  foreach(size IN LISTS VIREON_ICON_SIZES)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/vireon.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${VIREON_THUMBNAILER} -s ${size} ${CMAKE_SOURCE_DIR}/src/resources/icon.svg ${png}
      DEPENDS ${CMAKE_SOURCE_DIR}/src/resources/icon.svg
      COMMENT "Rendering the ${size}x${size} icon")
    list(APPEND icon_outputs ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(vireon_icons ALL DEPENDS ${icon_outputs})
elseif(VIREON_FROZEN)
  message(FATAL_ERROR "gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin) renders the package's icons; scripts/bootstrap.sh installs it")
endif()

set(CPACK_PACKAGE_NAME vireon)
set(CPACK_PACKAGE_VENDOR "Vireon")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Token usage and cost of AI coding agents, from their local logs")
set(CPACK_PACKAGE_CONTACT "Vireon developers <dev@vireon.invalid>")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The dependencies come from the libraries the executables link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Reads the session logs and databases of AI coding agents read-only, prices the usage and\n shows totals in a local dashboard; vireon-report prints them in the terminal.")
# The Debian package installs to /usr; the tarball keeps the tree under its top folder.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack-options.cmake)
include(CPack)
