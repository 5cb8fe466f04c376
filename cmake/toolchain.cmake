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

if(NOT TELVAR_SYSROOT AND DEFINED ENV{TELVAR_SYSROOT})
  set(TELVAR_SYSROOT $ENV{TELVAR_SYSROOT})
endif()
if(NOT TELVAR_SYSROOT)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../tools/toolchain/telvar-toolchain where sysroot
    OUTPUT_VARIABLE TELVAR_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE missing)
  if(missing)
    message(FATAL_ERROR "The older C library's root is missing (${TELVAR_SYSROOT}).\n"
      "Run scripts/install-deps.sh, or tools/toolchain/telvar-toolchain sysroot, "
      "or configure with -DTELVAR_PORTABLE=OFF for a build that runs only on this machine's release.")
  endif()
endif()
if(NOT EXISTS ${TELVAR_SYSROOT}/usr/lib/x86_64-linux-gnu/crt1.o)
  message(FATAL_ERROR "TELVAR_SYSROOT ${TELVAR_SYSROOT} holds no C library (no usr/lib/x86_64-linux-gnu/crt1.o)")
endif()
if(NOT TELVAR_LINKVIEW)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../tools/toolchain/telvar-toolchain where linkview
    OUTPUT_VARIABLE TELVAR_LINKVIEW OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE missing)
  if(missing)
    message(FATAL_ERROR "The C library's link stubs are missing (${TELVAR_LINKVIEW}).\n"
      "Run scripts/install-deps.sh, or tools/toolchain/telvar-toolchain linkview.")
  endif()
endif()
# try_compile projects read this file again and need the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TELVAR_SYSROOT TELVAR_LINKVIEW TELVAR_HOST_INCLUDE)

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

if(NOT TELVAR_HOST_INCLUDE)
  set(TELVAR_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
  telvar_host_include(${TELVAR_HOST_INCLUDE})
endif()

set(root ${TELVAR_SYSROOT})
set(TELVAR_TOOLCHAIN_FLAGS "--sysroot=${root} -B${root}/usr/lib/x86_64-linux-gnu/ \
-idirafter ${TELVAR_HOST_INCLUDE}/x86_64-linux-gnu -idirafter ${TELVAR_HOST_INCLUDE}")
set(CMAKE_C_FLAGS_INIT "${TELVAR_TOOLCHAIN_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TELVAR_TOOLCHAIN_FLAGS}")
# The stubs come first: -lc, -lm, -lpthread, ... find them there.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
    "-L${TELVAR_LINKVIEW} -L${root}/usr/lib/x86_64-linux-gnu -L${root}/lib/x86_64-linux-gnu")
endforeach()
unset(root)
