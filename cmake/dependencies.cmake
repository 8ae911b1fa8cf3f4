# System libraries from Debian 12. cpp-httplib must come through pkg-config: its flags decide class layouts.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(simdjson REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

if(VIREON_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

if(WIN32)
  # The static OpenSSL of the Windows prefix uses the system's certificate store and sockets; they
  # must come after it on the link line, which the pkg-config order does not give.
  set_property(TARGET PkgConfig::HTTPLIB APPEND PROPERTY INTERFACE_LINK_LIBRARIES crypt32 ws2_32)
  # pkg-config's -lz finds mingw's import library first; the executables link zlib statically.
  get_target_property(VIREON_HTTPLIB_LIBS PkgConfig::HTTPLIB INTERFACE_LINK_LIBRARIES)
  list(TRANSFORM VIREON_HTTPLIB_LIBS REPLACE "libz\\.dll\\.a$" "libz.a")
  set_target_properties(PkgConfig::HTTPLIB PROPERTIES INTERFACE_LINK_LIBRARIES "${VIREON_HTTPLIB_LIBS}")
endif()
