# Run by CPack before it builds each package: the rendered sudo policy in the
# staging tree must pass visudo, or no package is made.
cmake_policy(SET CMP0109 NEW)
find_program(TELVAR_VISUDO visudo PATHS /usr/sbin /sbin NO_CACHE)
if(NOT TELVAR_VISUDO)
  message(FATAL_ERROR "visudo not found: install the sudo package to build the telvar packages "
    "(their sudo policy is checked with visudo -cf)")
endif()
set(policy "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/telvar/sudoers")
if(NOT EXISTS "${policy}")
  # DEB and RPM stage below a generator-specific folder.
  file(GLOB_RECURSE policy "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/share/telvar/sudoers")
endif()
if(NOT policy)
  message(FATAL_ERROR "the sudo policy is missing from the staged package files")
endif()
execute_process(COMMAND ${TELVAR_VISUDO} -c -f ${policy} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "visudo rejects the sudo policy ${policy}:\n${out}")
endif()
