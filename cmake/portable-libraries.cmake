# The libraries of the static builds for any Linux: static archives that
# scripts/build-portable.sh made from Debian's sources, one prefix each,
# listed in SPEED_PORTABLE_DEPS. Everything is linked in, the C and C++
# runtimes too, so the binary loads no shared library at all.
if(NOT SPEED_PORTABLE_DEPS)
  message(FATAL_ERROR "SPEED_PORTABLE_DEPS is not set; build the static Linux binaries with scripts/build-portable.sh")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/static-libraries.cmake)
speed_static_library(SPEED_CURL_LIBRARY libcurl.a ${SPEED_PORTABLE_DEPS})
speed_static_library(SPEED_NGHTTP2_LIBRARY libnghttp2.a ${SPEED_PORTABLE_DEPS})
speed_static_library(SPEED_CARES_LIBRARY libcares.a ${SPEED_PORTABLE_DEPS})
speed_static_library(SPEED_SSL_LIBRARY libssl.a ${SPEED_PORTABLE_DEPS})
speed_static_library(SPEED_CRYPTO_LIBRARY libcrypto.a ${SPEED_PORTABLE_DEPS})
speed_static_library(SPEED_IDN2_LIBRARY libidn2.a ${SPEED_PORTABLE_DEPS})
speed_static_library(SPEED_ISAL_LIBRARY libisal.a ${SPEED_PORTABLE_DEPS})
speed_include_directories(SPEED_INCLUDE_DIRECTORIES ${SPEED_PORTABLE_DEPS})

add_library(speed_libraries INTERFACE)
target_include_directories(speed_libraries INTERFACE ${SPEED_INCLUDE_DIRECTORIES})
target_compile_definitions(speed_libraries INTERFACE CURL_STATICLIB NGHTTP2_STATICLIB CARES_STATICLIB)
target_link_libraries(speed_libraries INTERFACE
  ${SPEED_CURL_LIBRARY} ${SPEED_NGHTTP2_LIBRARY} ${SPEED_CARES_LIBRARY} ${SPEED_SSL_LIBRARY}
  ${SPEED_CRYPTO_LIBRARY} ${SPEED_IDN2_LIBRARY} ${SPEED_ISAL_LIBRARY} -pthread)
# Symbols are stripped: the tarball is for users, not debuggers.
target_link_options(speed_libraries INTERFACE -static -pthread -s)
# The same sources give the same bytes: no build directory in the objects.
target_compile_options(speed_libraries INTERFACE -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
