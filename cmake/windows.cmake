# The Windows build's libraries, under the names the Linux build uses, all
# static: libcurl, libxml2, libpng and minizip from build-windows/deps
# (scripts/build-windows-deps), zlib from the mingw sysroot, Boost.Date_Time
# as headers, googletest built from Debian's sources.
set(ONDARO_DEPS_PREFIX "" CACHE PATH "Prefix of the Windows libraries (scripts/build-windows-deps)")
if(NOT EXISTS "${ONDARO_DEPS_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "ONDARO_DEPS_PREFIX must name the prefix made by scripts/build-windows-deps")
endif()
list(PREPEND CMAKE_FIND_ROOT_PATH ${ONDARO_DEPS_PREFIX})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# No DLL but the system's beside the program: the C and C++ runtimes and
# winpthreads go in statically as well.
add_link_options(-static -static-libgcc -static-libstdc++)
# Wide-character Win32 API throughout; nothing from <windows.h> we do not use.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# localtime_r and gmtime_r, as on POSIX systems.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

function(ondaro_static_library target library)
  find_library(${target}_PATH NAMES ${library} PATHS ${ONDARO_DEPS_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${target}_PATH}
    INTERFACE_INCLUDE_DIRECTORIES ${ONDARO_DEPS_PREFIX}/include)
endfunction()

find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${ZLIB_STATIC})

ondaro_static_library(CURL::libcurl curl)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 bcrypt crypt32 secur32 Threads::Threads)

ondaro_static_library(LibXml2::LibXml2 xml2)
set_property(TARGET LibXml2::LibXml2 APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${ONDARO_DEPS_PREFIX}/include/libxml2)
set_property(TARGET LibXml2::LibXml2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBXML_STATIC)
set_property(TARGET LibXml2::LibXml2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 Threads::Threads)

ondaro_static_library(PNG::PNG png16)
set_property(TARGET PNG::PNG APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

ondaro_static_library(PkgConfig::MINIZIP minizip)
set_property(TARGET PkgConfig::MINIZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

# libsodium: the release signatures' Ed25519 and BLAKE2b.
ondaro_static_library(PkgConfig::SODIUM sodium)
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

add_library(Boost::date_time INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::date_time PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ONDARO_DEPS_PREFIX}/include)

# googletest from the sources Debian's libgtest-dev ships.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# It names its targets GTest::gtest, GTest::gtest_main and GTest::gmock itself.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
