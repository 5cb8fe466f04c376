# telvar_library(<target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                [TEST_DEPS <targets...>])
#
# One library per folder: every *.cpp of the calling folder except *_test.cpp
# and *_bench.cpp. Every *_test.cpp becomes part of one unit-test executable
# <target>_test, registered with CTest under the label "unit"; every
# *_bench.cpp becomes a benchmark executable <target>_bench.
#
# DEPS are what the library's own headers include, and reach every user;
# PRIVATE_DEPS only its sources use. Headers are named from the repository
# root (generated ones from the build tree), so both stay on every include
# path.

# Builds every unit-test executable (the sanitizer pass builds only these).
add_custom_target(unit_tests)

# telvar_test_code(<targets...>)
#
# Test code (the *_test.cpp files, test support, test programs) compiles
# without optimization, with full debug information: it is run, not
# measured, and it is most of what the build compiles; optimizing it costs
# almost half its compile time. The code under test keeps the build's flags,
# and so do benchmarks and the fuzz build.
function(telvar_test_code)
  if(NOT TELVAR_FUZZ)
    foreach(target ${ARGN})
      target_compile_options(${target} PRIVATE -O0)
    endforeach()
  endif()
endfunction()

function(telvar_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  list(REMOVE_ITEM sources ${tests} ${benches} "")
  if(sources OR ARG_EXTRA_SOURCES)
    add_library(${target} STATIC ${sources} ${ARG_EXTRA_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} Threads::Threads)
  else()
    # Headers only, so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} testsupport GTest::gmock GTest::gtest_main)
    telvar_test_code(${target}_test)
    gtest_discover_tests(${target}_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 120)
    add_dependencies(unit_tests ${target}_test)
  endif()
  foreach(bench ${benches})
    get_filename_component(name ${bench} NAME_WE)
    add_executable(${name} ${bench})
    target_link_libraries(${name} PRIVATE ${target} ${ARG_TEST_DEPS} benchmark::benchmark)
  endforeach()
endfunction()

# telvar_self_contained(<executable>): an executable that ships, or runs on
# systems other than this one. In the portable build it links every library
# statically (cmake/self_contained.cmake); the gate test
# (tests/packaging/self_contained_test.sh) reads it along with everything the
# package installs.
function(telvar_self_contained target)
  set_property(TARGET ${target} PROPERTY TELVAR_SELF_CONTAINED ON)
  set_property(GLOBAL APPEND PROPERTY TELVAR_SELF_CONTAINED_TARGETS ${target})
endfunction()

# telvar_package_executables(DESTINATION <dir> [COMPONENT <name>] TARGETS <executables...>)
#
# Installs executables that a package ships, and makes the target
# packaged-executables build them: scripts/package.sh builds that target
# before it packages, so a package never asks for an executable the build
# left out. A COMPONENT is installed only when a package asks for it by name
# (packaging/rollout), not by a plain install.
add_custom_target(packaged-executables)
function(telvar_package_executables)
  cmake_parse_arguments(ARG "" "DESTINATION;COMPONENT" "TARGETS" ${ARGN})
  if(ARG_COMPONENT)
    install(TARGETS ${ARG_TARGETS} RUNTIME DESTINATION ${ARG_DESTINATION} COMPONENT ${ARG_COMPONENT} EXCLUDE_FROM_ALL)
  else()
    install(TARGETS ${ARG_TARGETS} RUNTIME DESTINATION ${ARG_DESTINATION})
  endif()
  add_dependencies(packaged-executables ${ARG_TARGETS})
endfunction()

# telvar_link_libc_compat(<folder>): in the portable build every executable
# under folder carries the C library compatibility definitions
# (agent/common/libc_compat): the static archives it links, Debian's and the
# test framework's among them, were compiled against this machine's newer C
# library. One that lists them itself (TELVAR_LIBC_COMPAT) is left alone.
function(telvar_link_libc_compat dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(has ${target} TELVAR_LIBC_COMPAT)
    if(type STREQUAL "EXECUTABLE" AND NOT has)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:libc_compat>)
      target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
      set_property(TARGET ${target} PROPERTY TELVAR_LIBC_COMPAT ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    telvar_link_libc_compat(${subdir})
  endforeach()
endfunction()
