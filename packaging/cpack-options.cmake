# Read by cpack for each generator: the Debian package installs under /usr, so the desktop finds
# its entry and icons; the tarball's tree starts at its top folder.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
