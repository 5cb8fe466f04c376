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
