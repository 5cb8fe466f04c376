# Every library comes from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
if(TELVAR_SYSROOT)
  # The compiler searches the root's headers, then this machine's library
  # headers (cmake/toolchain.cmake); a package's own /usr/include must not
  # come first on the command line, or its C library headers would.
  # For another architecture the libraries are the root's (cmake/toolchain.cmake).
  if(CMAKE_CROSSCOMPILING)
    set(TELVAR_LIBRARY_ROOT ${TELVAR_SYSROOT})
  else()
    set(TELVAR_LIBRARY_ROOT "")
  endif()
  foreach(lang C CXX)
    list(APPEND CMAKE_${lang}_IMPLICIT_INCLUDE_DIRECTORIES ${TELVAR_LIBRARY_ROOT}/usr/include
      ${TELVAR_LIBRARY_ROOT}/usr/include/${TELVAR_TRIPLE})
  endforeach()
  include(${CMAKE_CURRENT_LIST_DIR}/self_contained.cmake)
else()
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(fmt REQUIRED)
  find_package(yaml-cpp REQUIRED)
  pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
  find_package(Protobuf REQUIRED)
  find_package(gRPC CONFIG REQUIRED)
endif()
if(CMAKE_CROSSCOMPILING)
  # Tests of another architecture run here under qemu-user, over the cross
  # compiler's own C library and C++ runtime (bookworm's, as the libraries
  # they link from the root ask) and the root's libraries. TELVAR_EMULATOR
  # tells a test where qemu's process start differs from the processor's.
  # The root's /lib holds its older C library beside a few libraries of
  # bookworm (zlib, ...): those are reached through links of their own.
  set(runtime_lib ${CMAKE_BINARY_DIR}/emulator-lib)
  file(REMOVE_RECURSE ${runtime_lib})
  file(MAKE_DIRECTORY ${runtime_lib})
  file(GLOB libs RELATIVE ${TELVAR_SYSROOT}/lib/${TELVAR_TRIPLE} ${TELVAR_SYSROOT}/lib/${TELVAR_TRIPLE}/lib*.so.*)
  foreach(lib ${libs})
    if(NOT lib MATCHES "^(libc|libm|libdl|libpthread|librt|libresolv|libanl|libutil|libnss_.*|libnsl|libBrokenLocale|libthread_db|libcrypt|libgcc_s)[.-]")
      file(CREATE_LINK ${TELVAR_SYSROOT}/lib/${TELVAR_TRIPLE}/${lib} ${runtime_lib}/${lib} SYMBOLIC)
    endif()
  endforeach()
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env TELVAR_EMULATOR=qemu-user
    LD_LIBRARY_PATH=${TELVAR_SYSROOT}/usr/lib/${TELVAR_TRIPLE}:${runtime_lib}
    qemu-${CMAKE_SYSTEM_PROCESSOR}-static -L /usr/${TELVAR_TRIPLE})
endif()
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
include(GoogleTest)
# cpp-httplib for in-process test servers; Debian ships it as a library whose
# flags come from pkg-config.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
