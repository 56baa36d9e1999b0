# SPDX-License-Identifier: MIT
# Cross build for aarch64 Linux with Debian's g++-aarch64-linux-gnu: the
# portable module (NEON rows, native fused multiply-add) and, with tests on,
# the test programs, which run under qemu-aarch64 (Debian's qemu-user). Used
# by scripts/build-aarch64.sh:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TAVRIX_AARCH64_PREFIX aarch64-linux-gnu CACHE STRING "cross tool prefix")
set(CMAKE_C_COMPILER ${TAVRIX_AARCH64_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${TAVRIX_AARCH64_PREFIX}-g++)
set(CMAKE_OBJDUMP ${TAVRIX_AARCH64_PREFIX}-objdump)
set(CMAKE_NM ${TAVRIX_AARCH64_PREFIX}-nm)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIX_AARCH64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under user-mode emulation with the cross toolchain's
# runtime libraries.
find_program(TAVRIX_QEMU_AARCH64 qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(TAVRIX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRIX_QEMU_AARCH64} -L /usr/${TAVRIX_AARCH64_PREFIX})
endif()
