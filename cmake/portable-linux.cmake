# The static builds for any Linux (scripts/build-portable.sh), for
# SPEED_PORTABLE_ARCH x86_64, aarch64, armhf (ARMv7, hard float) or armel
# (ARMv5TE, soft float), with Debian's compilers for each. Libraries and headers come only from the
# prefixes in CMAKE_FIND_ROOT_PATH (the libraries the script built) and the
# target's C library, never from the build machine's own. For aarch64, armhf
# and armel, SPEED_PORTABLE_C_LIBRARY is the script's directory of the C
# library's files, which its flags give the compilers in place of the cross
# compiler's own copy.
set(CMAKE_SYSTEM_NAME Linux)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SPEED_PORTABLE_ARCH SPEED_PORTABLE_C_LIBRARY)
if(SPEED_PORTABLE_ARCH STREQUAL "x86_64")
  set(speedTriplet x86_64-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
elseif(SPEED_PORTABLE_ARCH STREQUAL "aarch64")
  set(speedTriplet aarch64-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(speedQemu qemu-aarch64-static)
elseif(SPEED_PORTABLE_ARCH STREQUAL "armhf")
  set(speedTriplet arm-linux-gnueabihf)
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(speedQemu qemu-arm-static)
elseif(SPEED_PORTABLE_ARCH STREQUAL "armel")
  set(speedTriplet arm-linux-gnueabi)
  set(CMAKE_SYSTEM_PROCESSOR armv5tel)
  set(speedQemu qemu-arm-static)
  # ARMv5TE has no 64-bit atomic instructions: OpenSSL's 64-bit atomics come
  # from GCC's libatomic, linked last into every program, configure checks
  # included.
  set(CMAKE_C_STANDARD_LIBRARIES_INIT -latomic)
  set(CMAKE_CXX_STANDARD_LIBRARIES_INIT -latomic)
else()
  message(FATAL_ERROR "SPEED_PORTABLE_ARCH is ${SPEED_PORTABLE_ARCH}: give x86_64, aarch64, armhf or armel")
endif()

set(CMAKE_C_COMPILER ${speedTriplet}-gcc)
set(CMAKE_CXX_COMPILER ${speedTriplet}-g++)
set(CMAKE_AR ${speedTriplet}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${speedTriplet}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${speedTriplet}-strip CACHE FILEPATH "")

if(SPEED_PORTABLE_C_LIBRARY)
  list(APPEND CMAKE_FIND_ROOT_PATH ${SPEED_PORTABLE_C_LIBRARY})
  set(CMAKE_LIBRARY_ARCHITECTURE ${speedTriplet})
else()
  list(APPEND CMAKE_FIND_ROOT_PATH /usr/${speedTriplet})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would name the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/nonexistent")

# Programs built for another processor run on the build machine under
# qemu-user, which a static program needs no more than.
if(speedQemu)
  find_program(SPEED_QEMU ${speedQemu})
  if(SPEED_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SPEED_QEMU})
  endif()
endif()
