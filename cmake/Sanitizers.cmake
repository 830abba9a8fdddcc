# Instrumented builds, for the code and the tests alike.
#
# ONDARO_SANITIZE=address: AddressSanitizer (with LeakSanitizer) and
#   UndefinedBehaviorSanitizer; the first finding ends the program.
# ONDARO_SANITIZE=thread: ThreadSanitizer.
# ONDARO_FUZZ=ON (clang only): everything instrumented for libFuzzer, with
#   AddressSanitizer and UndefinedBehaviorSanitizer; tests/fuzz then builds
#   real fuzz targets instead of corpus replayers.
set(ONDARO_SANITIZE "" CACHE STRING "Sanitizers for the code and the tests: address or thread")
set_property(CACHE ONDARO_SANITIZE PROPERTY STRINGS "" address thread)
option(ONDARO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(ONDARO_ASAN_UBSAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

if(ONDARO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ONDARO_FUZZ needs clang (e.g. CXX=clang++-14 CC=clang-14)")
  endif()
  if(ONDARO_SANITIZE)
    message(FATAL_ERROR "ONDARO_FUZZ brings its own sanitizers; leave ONDARO_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link ${ONDARO_ASAN_UBSAN_FLAGS})
  add_link_options(${ONDARO_ASAN_UBSAN_FLAGS})
elseif(ONDARO_SANITIZE STREQUAL "address")
  add_compile_options(${ONDARO_ASAN_UBSAN_FLAGS})
  add_link_options(${ONDARO_ASAN_UBSAN_FLAGS})
elseif(ONDARO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ONDARO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ONDARO_SANITIZE must be empty, address or thread, not ${ONDARO_SANITIZE}")
endif()
