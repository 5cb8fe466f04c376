# Read by cpack for each generator of CPackRolloutConfig.cmake: the archive
# takes the executable and README at its top, under one folder named after
# the version and architecture; the .deb and .rpm take them under /usr.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_TELVAR_BINARY_DIR};telvar;rollout-archive;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_TELVAR_ARCHIVE_NAME}")
endif()
