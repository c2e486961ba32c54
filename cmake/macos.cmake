# A toolchain for macOS, built from Linux with zig's clang, which carries
# macOS's C library headers and the stubs of libSystem. scripts/macos-cross.sh
# makes the tools and the root this names, and builds with it:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/macos.cmake -DDRELK_MACOS_ARCH=aarch64 \
#         -DDRELK_MACOS_TOOLS=DIR -DDRELK_MACOS_ROOT=DIR ...
#
# DRELK_MACOS_TOOLS holds ARCH-macos-cc, ARCH-macos-c++, macos-ar and
# macos-ranlib; DRELK_MACOS_ROOT stands for the Mac's file system, holding
# the libraries where Homebrew puts them (/opt/homebrew on Apple silicon,
# /usr/local on Intel), and nothing of the Linux machine is found.
set(CMAKE_SYSTEM_NAME Darwin)
foreach(var DRELK_MACOS_ARCH DRELK_MACOS_TOOLS DRELK_MACOS_ROOT)
  if(NOT ${var})
    message(FATAL_ERROR "cmake/macos.cmake needs -D${var}=...")
  endif()
endforeach()
# Each check that try_compile runs reads this file again, with the same values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRELK_MACOS_ARCH DRELK_MACOS_TOOLS DRELK_MACOS_ROOT)

# The processor as a Mac names it (uname -m), on which CMake's own search
# of /opt/homebrew depends.
if(DRELK_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR ${DRELK_MACOS_ARCH})
endif()

set(CMAKE_C_COMPILER ${DRELK_MACOS_TOOLS}/${DRELK_MACOS_ARCH}-macos-cc)
set(CMAKE_CXX_COMPILER ${DRELK_MACOS_TOOLS}/${DRELK_MACOS_ARCH}-macos-c++)
set(CMAKE_AR ${DRELK_MACOS_TOOLS}/macos-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${DRELK_MACOS_TOOLS}/macos-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH ${DRELK_MACOS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (the Linux one) reads the .pc files below the root only, and
# puts the root before the paths they give.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${DRELK_MACOS_ROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${DRELK_MACOS_ROOT}/usr/lib/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# Nothing here runs a Mach-O program: the tests are listed as ctest runs
# them, on a Mac, never as they are built.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
