# The libraries of the Windows build: static archives that
# scripts/build-windows.sh made from Debian's sources, one prefix each, listed
# in SPEED_WINDOWS_DEPS. Everything is linked in, so speed.exe needs no DLL
# beyond those of Windows itself.
set(SPEED_WINDOWS_DEPS "" CACHE STRING "Prefixes of the static libraries for Windows")
if(NOT SPEED_WINDOWS_DEPS)
  message(FATAL_ERROR "SPEED_WINDOWS_DEPS is not set; build for Windows with scripts/build-windows.sh")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/static-libraries.cmake)
speed_static_library(SPEED_CURL_LIBRARY libcurl.a ${SPEED_WINDOWS_DEPS})
speed_static_library(SPEED_NGHTTP2_LIBRARY libnghttp2.a ${SPEED_WINDOWS_DEPS})
speed_static_library(SPEED_SSL_LIBRARY libssl.a ${SPEED_WINDOWS_DEPS})
speed_static_library(SPEED_CRYPTO_LIBRARY libcrypto.a ${SPEED_WINDOWS_DEPS})
speed_static_library(SPEED_IDN2_LIBRARY libidn2.a ${SPEED_WINDOWS_DEPS})
speed_static_library(SPEED_UNISTRING_LIBRARY libunistring.a ${SPEED_WINDOWS_DEPS})
speed_static_library(SPEED_ISAL_LIBRARY libisal.a ${SPEED_WINDOWS_DEPS})
find_library(SPEED_ZLIB_LIBRARY NAMES libz.a REQUIRED)
speed_include_directories(SPEED_INCLUDE_DIRECTORIES ${SPEED_WINDOWS_DEPS})

add_library(speed_libraries INTERFACE)
target_include_directories(speed_libraries INTERFACE ${SPEED_INCLUDE_DIRECTORIES})
target_compile_definitions(speed_libraries INTERFACE CURL_STATICLIB NGHTTP2_STATICLIB)
target_link_libraries(speed_libraries INTERFACE
  ${SPEED_CURL_LIBRARY} ${SPEED_NGHTTP2_LIBRARY} ${SPEED_SSL_LIBRARY} ${SPEED_CRYPTO_LIBRARY}
  ${SPEED_IDN2_LIBRARY} ${SPEED_UNISTRING_LIBRARY} ${SPEED_ISAL_LIBRARY} ${SPEED_ZLIB_LIBRARY}
  ws2_32 crypt32 bcrypt advapi32 user32 shell32)
# The C and C++ runtimes of MinGW go in too, so no libstdc++ or winpthread DLL is needed.
# Symbols are stripped: the zip is for users, not debuggers.
target_link_options(speed_libraries INTERFACE -static -static-libgcc -static-libstdc++ -s)
# The same sources give the same bytes: no link time in the PE header, no
# build directory in the objects.
target_link_options(speed_libraries INTERFACE -Wl,--no-insert-timestamp)
target_compile_options(speed_libraries INTERFACE -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
