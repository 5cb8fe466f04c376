# The libraries that the shipped executables carry inside them, defined under
# the names their packages' CMake files use (gRPC::grpc++, OpenSSL::SSL, ...),
# so the code links them the same way in every build. Each links in one of
# two ways, chosen by the executable being linked:
#
#  - an executable marked with telvar_self_contained() takes every one of
#    them from its static archive, libstdc++ too: at run time it needs only
#    the C library family and libgcc_s (and, like every executable of this
#    build, it carries the C library compatibility definitions);
#  - every other executable (unit and process tests, benchmarks, the
#    developer tools that run only here) links this machine's shared
#    libraries, which is far quicker to link and smaller on disk. Those
#    libraries ask for this machine's newer C library, which the root's link
#    stubs cannot show: the link lets that pass, and the executables run here.
#
# Debian ships static archives of all of them but fmt, and its libcurl.a needs
# GSSAPI; those two are built from Debian's source packages
# (tools/toolchain/telvar-toolchain).

# The oldest C library the shipped executables run on (2.17: CentOS Linux 7,
# Vexlin Linux Server 7 and everything newer), the one the link stubs show
# (telvar-toolchain linkview); the gate (tests/packaging/self_contained_test.sh)
# holds it, and the packages ask for it.
file(STRINGS ${TELVAR_LINKVIEW}/floor floor LIMIT_COUNT 1)
set(TELVAR_GLIBC_FLOOR ${floor} CACHE INTERNAL "oldest C library version the shipped executables run on")
unset(floor)

find_package(PkgConfig REQUIRED)
set(toolchain_tool ${PROJECT_SOURCE_DIR}/tools/toolchain/telvar-toolchain --arch ${TELVAR_ARCH})

# Where the toolchain tool keeps a library it builds; fails naming the
# command that builds it.
function(telvar_built_library name out)
  execute_process(COMMAND ${toolchain_tool} where ${name} OUTPUT_VARIABLE dir
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE missing)
  if(missing OR NOT EXISTS ${dir}/lib/lib${name}.a)
    message(FATAL_ERROR "lib${name}.a built from Debian's source package is missing (${dir}).\n"
      "Run scripts/install-deps.sh, or tools/toolchain/telvar-toolchain --arch ${TELVAR_ARCH} ${name}.")
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

function(telvar_pkg_config out)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} ${ARGN} OUTPUT_VARIABLE flags ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "pkg-config ${ARGN}: ${err}(scripts/install-deps.sh installs the -dev packages)")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# The C library family stays shared; everything else is an archive.
set(c_library_family c m dl rt pthread)

telvar_built_library(curl curl_dir)
telvar_built_library(fmt fmt_dir)

# Every archive of the set, in one group: the linker takes from each only
# the members something asks for, so an executable that uses few of them
# pays for few.
telvar_pkg_config(static_flags --static --libs grpc++ protobuf yaml-cpp libssl libcrypto zlib libelf)
set(archives ${curl_dir}/lib/libcurl.a ${fmt_dir}/lib/libfmt.a)
set(missing)
set(c_libraries)
foreach(flag -lgrpc++_reflection ${static_flags})
  if(NOT flag MATCHES "^-l(.+)$")
    continue()  # -pthread comes with Threads::Threads; -Wl,... only scoped -latomic
  endif()
  set(lib ${CMAKE_MATCH_1})
  if(lib IN_LIST c_library_family)
    list(APPEND c_libraries ${flag})
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${lib}.a OUTPUT_VARIABLE archive
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${archive}")
    unset(archive)
    # This machine's, or for another architecture the root's.
    find_file(archive lib${lib}.a PATHS ${TELVAR_LIBRARY_ROOT}/usr/lib/${TELVAR_TRIPLE} ${TELVAR_LIBRARY_ROOT}/usr/lib
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
  endif()
  if(archive)
    file(REAL_PATH ${archive} archive)
    list(APPEND archives ${archive})
  else()
    list(APPEND missing lib${lib}.a)
  endif()
endforeach()
if(missing)
  list(REMOVE_DUPLICATES missing)
  list(JOIN missing " " missing)
  message(FATAL_ERROR "static archives missing for the self-contained executable: ${missing}\n"
    "They come with the libraries' -dev packages (scripts/install-deps.sh).")
endif()
list(REMOVE_DUPLICATES archives)
list(REMOVE_DUPLICATES c_libraries)
list(JOIN archives "," group)
add_library(telvar_static_libraries INTERFACE)
target_link_libraries(telvar_static_libraries INTERFACE "$<LINK_GROUP:RESCAN,${group}>" ${c_libraries} Threads::Threads)
target_link_options(telvar_static_libraries INTERFACE -static-libstdc++)

# The other executables' shared libraries ask for this machine's C library
# versions, newer than the root's link stubs know.
add_link_options(LINKER:--allow-shlib-undefined)

# telvar_dependency(<name> <shared link items...>): the library under its
# usual name; its headers are on the default search path.
function(telvar_dependency name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_property(TARGET ${name} PROPERTY INTERFACE_LINK_LIBRARIES
    "$<IF:$<BOOL:$<TARGET_PROPERTY:TELVAR_SELF_CONTAINED>>,telvar_static_libraries,${ARGN}>")
endfunction()

# telvar_shared_flags(<out> <pkg-config modules...>): the module's shared
# link items without the linker options (which hold commas).
function(telvar_shared_flags out)
  telvar_pkg_config(flags --libs ${ARGN})
  list(FILTER flags INCLUDE REGEX "^-l")
  list(REMOVE_DUPLICATES flags)
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

telvar_shared_flags(ssl libssl libcrypto)
telvar_shared_flags(crypto libcrypto)
telvar_shared_flags(zlib zlib)
telvar_shared_flags(yaml yaml-cpp)
telvar_shared_flags(elf libelf)
telvar_shared_flags(protobuf protobuf)
telvar_shared_flags(grpc grpc++ protobuf)
telvar_dependency(OpenSSL::SSL ${ssl})
telvar_dependency(OpenSSL::Crypto ${crypto})
telvar_dependency(ZLIB::ZLIB ${zlib})
telvar_dependency(yaml-cpp ${yaml})
telvar_dependency(PkgConfig::LIBELF ${elf})
telvar_dependency(protobuf::libprotobuf ${protobuf})
telvar_dependency(gRPC::grpc++ ${grpc})
telvar_dependency(gRPC::grpc++_reflection -lgrpc++_reflection ${grpc})
telvar_dependency(fmt::fmt -lfmt)
telvar_dependency(CURL::libcurl -lcurl)

unset(archives)
unset(missing)
unset(group)
