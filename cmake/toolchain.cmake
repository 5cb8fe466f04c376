# This machine's g++ over an older C library: headers and start files come
# from a bullseye root (tools/toolchain/telvar-toolchain sysroot), and the
# link goes against stubs of that C library that show only the versions of
# the floor, 2.17, and older (telvar-toolchain linkview). So what we build
# asks only for C library versions that version-7 systems have, and a
# reference to a newer one fails the link naming the symbol. The libraries we
# link (gRPC, OpenSSL, ...) still come from this machine's packages: their
# headers through a folder that holds them and none of this machine's C
# library headers.
#
# --sysroot alone is not enough: g++ still finds this machine's start files
# and C library in its own search path, and the program links but its
# static initialisers never run. -B and -L put the root's first.
#
# -DTELVAR_SYSROOT (or the environment variable) names the root; by default
# it is the cached one its recipe makes now, looked up at every configure
# (the top-level CMakeLists.txt refuses a build folder set up for another).
#
# -DTELVAR_ARCH=arm64 builds for arm64 with the cross compiler: the root then
# also holds the arm64 libraries (and their headers) that the build links,
# and the compiler's own search list, which would find its newer C library's
# headers (and this machine's /usr/include) before the root's, is replaced.

if(NOT TELVAR_ARCH)
  set(TELVAR_ARCH amd64)
endif()
if(TELVAR_ARCH STREQUAL "amd64")
  set(TELVAR_TRIPLE x86_64-linux-gnu)
elseif(TELVAR_ARCH STREQUAL "arm64")
  set(TELVAR_TRIPLE aarch64-linux-gnu)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(CMAKE_C_COMPILER ${TELVAR_TRIPLE}-gcc-12)
  set(CMAKE_CXX_COMPILER ${TELVAR_TRIPLE}-g++-12)
else()
  message(FATAL_ERROR "TELVAR_ARCH is amd64 or arm64, not ${TELVAR_ARCH}")
endif()
set(toolchain_tool ${CMAKE_CURRENT_LIST_DIR}/../tools/toolchain/telvar-toolchain --arch ${TELVAR_ARCH})

if(NOT TELVAR_SYSROOT AND DEFINED ENV{TELVAR_SYSROOT})
  set(TELVAR_SYSROOT $ENV{TELVAR_SYSROOT})
endif()
if(NOT TELVAR_SYSROOT)
  execute_process(COMMAND ${toolchain_tool} where sysroot
    OUTPUT_VARIABLE TELVAR_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE missing)
  if(missing)
    message(FATAL_ERROR "The older C library's root is missing (${TELVAR_SYSROOT}).\n"
      "Run scripts/install-deps.sh, or tools/toolchain/telvar-toolchain --arch ${TELVAR_ARCH} sysroot, "
      "or configure with -DTELVAR_PORTABLE=OFF for a build that runs only on this machine's release.")
  endif()
endif()
if(NOT EXISTS ${TELVAR_SYSROOT}/usr/lib/${TELVAR_TRIPLE}/crt1.o)
  message(FATAL_ERROR "TELVAR_SYSROOT ${TELVAR_SYSROOT} holds no C library (no usr/lib/${TELVAR_TRIPLE}/crt1.o)")
endif()
if(NOT TELVAR_LINKVIEW)
  execute_process(COMMAND ${toolchain_tool} where linkview
    OUTPUT_VARIABLE TELVAR_LINKVIEW OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE missing)
  if(missing)
    message(FATAL_ERROR "The C library's link stubs are missing (${TELVAR_LINKVIEW}).\n"
      "Run scripts/install-deps.sh, or tools/toolchain/telvar-toolchain --arch ${TELVAR_ARCH} linkview.")
  endif()
endif()
# try_compile projects read this file again and need the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TELVAR_ARCH TELVAR_SYSROOT TELVAR_LINKVIEW TELVAR_HOST_INCLUDE)

# The library headers of this machine without its C library's: a folder of
# links to every entry of /usr/include (and its multiarch folder) that the
# root lacks and that no C library or kernel header package owns. Found
# after the root's own headers, so a C library header newer than the root
# (sys/single_threaded.h, say) can never sneak in.
function(telvar_host_include dir)
  execute_process(COMMAND dpkg-query -L libc6-dev linux-libc-dev libcrypt-dev
    OUTPUT_VARIABLE owned ERROR_QUIET)
  string(REPLACE "\n" ";" owned "${owned}")
  file(REMOVE_RECURSE ${dir})
  foreach(sub "" "/x86_64-linux-gnu")
    file(MAKE_DIRECTORY ${dir}${sub})
    file(GLOB entries RELATIVE /usr/include${sub} /usr/include${sub}/*)
    foreach(entry ${entries})
      if(EXISTS ${TELVAR_SYSROOT}/usr/include${sub}/${entry} OR "/usr/include${sub}/${entry}" IN_LIST owned
         OR entry STREQUAL "x86_64-linux-gnu" OR entry STREQUAL "c++")
        continue()
      endif()
      file(CREATE_LINK /usr/include${sub}/${entry} ${dir}${sub}/${entry} SYMBOLIC)
    endforeach()
  endforeach()
endfunction()

# The cross compiler's own search list without its C library's folder and
# this machine's /usr/include (it searches both, before any --sysroot): its
# C++ headers and its own (stddef.h, ...) in its order, for one language.
function(telvar_compiler_include out lang)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -x ${lang} -E -v /dev/null
    OUTPUT_QUIET ERROR_VARIABLE listing RESULT_VARIABLE failed)
  if(failed OR NOT listing MATCHES "<...> search starts here:\n(.*)End of search list")
    message(FATAL_ERROR "${CMAKE_C_COMPILER} does not list its header search path")
  endif()
  string(REGEX REPLACE "\n +" ";" dirs "${CMAKE_MATCH_1}")
  set(kept)
  foreach(dir ${dirs})
    string(STRIP "${dir}" dir)
    if(dir STREQUAL "")
      continue()
    endif()
    file(REAL_PATH ${dir} real)
    if(real STREQUAL "/usr/include" OR real STREQUAL "/usr/${TELVAR_TRIPLE}/include" OR real STREQUAL "/usr/local/include")
      continue()
    endif()
    string(APPEND kept " -isystem ${real}")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

set(root ${TELVAR_SYSROOT})
if(NOT TELVAR_ARCH STREQUAL "amd64")
  # Everything the build finds, the libraries and their headers, comes from
  # the root; the programs (protoc, grpc_cpp_plugin) are this machine's.
  # What it runs at build time (tests' listing of themselves, a configure
  # check) runs under qemu over the root's C library.
  set(CMAKE_FIND_ROOT_PATH ${root})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR}-static -L ${root})
  set(ENV{PKG_CONFIG_LIBDIR} ${root}/usr/lib/${TELVAR_TRIPLE}/pkgconfig:${root}/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
  set(ENV{PKG_CONFIG_PATH} "")
  set(root_include "-isystem ${root}/usr/include/${TELVAR_TRIPLE} -isystem ${root}/usr/include")
  telvar_compiler_include(c_include c)
  telvar_compiler_include(cxx_include c++)
  set(common "--sysroot=${root} -B${root}/usr/lib/${TELVAR_TRIPLE}/ -nostdinc")
  set(CMAKE_C_FLAGS_INIT "${common}${c_include} ${root_include}")
  set(CMAKE_CXX_FLAGS_INIT "${common}${cxx_include} ${root_include}")
  unset(common)
  unset(root_include)
else()
  if(NOT TELVAR_HOST_INCLUDE)
    set(TELVAR_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
    telvar_host_include(${TELVAR_HOST_INCLUDE})
  endif()
  set(TELVAR_TOOLCHAIN_FLAGS "--sysroot=${root} -B${root}/usr/lib/x86_64-linux-gnu/ \
-idirafter ${TELVAR_HOST_INCLUDE}/x86_64-linux-gnu -idirafter ${TELVAR_HOST_INCLUDE}")
  set(CMAKE_C_FLAGS_INIT "${TELVAR_TOOLCHAIN_FLAGS}")
  set(CMAKE_CXX_FLAGS_INIT "${TELVAR_TOOLCHAIN_FLAGS}")
endif()
# The stubs come first: -lc, -lm, -lpthread, ... find them there.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
    "-L${TELVAR_LINKVIEW} -L${root}/usr/lib/${TELVAR_TRIPLE} -L${root}/lib/${TELVAR_TRIPLE}")
endforeach()
unset(root)
