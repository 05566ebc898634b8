# The Windows build's libraries, all static: zlib from the MinGW sysroot (libz-mingw-w64-dev), libcurl
# (Schannel) and libsodium from the prefix that scripts/windows-deps.sh builds. They get the names
# that pkg-config gives them on Linux, so the targets that use them are written once.
if(NOT KARVELO_WINDOWS_DEPS OR NOT EXISTS "${KARVELO_WINDOWS_DEPS}/lib/libcurl.a")
  message(FATAL_ERROR "KARVELO_WINDOWS_DEPS must name the prefix that scripts/windows-deps.sh prints")
endif()

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION "${KARVELO_WINDOWS_DEPS}/lib/libsodium.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KARVELO_WINDOWS_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES advapi32)

add_library(PkgConfig::CURL STATIC IMPORTED)
set_target_properties(PkgConfig::CURL PROPERTIES
  IMPORTED_LOCATION "${KARVELO_WINDOWS_DEPS}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KARVELO_WINDOWS_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  # What the static libcurl needs of Windows: sockets, Schannel and its certificates, CNG.
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;ws2_32;secur32;crypt32;bcrypt;advapi32;iphlpapi")

# Header-only helpers of the tests and the simulated host: cpp-httplib from the libraries' prefix,
# nlohmann/json from Debian (nlohmann-json3-dev), copied aside so the cross build never reads the
# Linux system's include folder.
set(KARVELO_TEST_INCLUDE_DIR ${CMAKE_BINARY_DIR}/test-include)
file(COPY ${KARVELO_WINDOWS_DEPS}/test/include/httplib.h DESTINATION ${KARVELO_TEST_INCLUDE_DIR})
file(COPY /usr/include/nlohmann DESTINATION ${KARVELO_TEST_INCLUDE_DIR})
