# Cross-compiling for 64-bit ARM Linux with Debian's cross toolchain; the
# target's libraries come from multiarch (/usr/lib/aarch64-linux-gnu), so
# there is no separate sysroot. scripts/build-arm64.sh configures with it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_AR aarch64-linux-gnu-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB aarch64-linux-gnu-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")
# find_library and find_package look in the multiarch directory of the target,
# never in the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)

# pkg-config reads only the target's .pc files, and first those in the
# directories of SPEED_ARM64_PKG_CONFIG_PATH (-D, for libraries unpacked
# outside dpkg). The compiler checks read this file again in projects of
# their own, and would reset the variable for the whole run without the value.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SPEED_ARM64_PKG_CONFIG_PATH)
set(speedPkgConfigLibdir /usr/lib/aarch64-linux-gnu/pkgconfig /usr/share/pkgconfig)
list(PREPEND speedPkgConfigLibdir ${SPEED_ARM64_PKG_CONFIG_PATH})
string(REPLACE ";" ":" speedPkgConfigLibdir "${speedPkgConfigLibdir}")
set(ENV{PKG_CONFIG_LIBDIR} "${speedPkgConfigLibdir}")

# Programs built for the target run on the build machine under qemu-user: the
# unit tests' discovery at build time, and ctest.
find_program(SPEED_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(SPEED_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SPEED_QEMU_AARCH64})
endif()
