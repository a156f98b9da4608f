# Cross build for 64-bit ARM Linux with Debian's cross compiler and the
# arm64 multiarch libraries (libgtest-dev:arm64, libpython3.11-dev:arm64).
# Programs built for the target run under qemu-user, so ctest works as on
# the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: the target's libraries and CMake packages live under
# /usr/lib/aarch64-linux-gnu beside the build machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

find_program(QUORIN_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
# The programs find the target's loader and runtime libraries (libc6:arm64,
# libstdc++6:arm64) where multiarch puts them, as on an arm64 system. Not
# with -L /usr/aarch64-linux-gnu: the cross compiler's copy of the loader
# does not go with the multiarch C library that the interpreter's own
# dependencies bring, and threads hang.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORIN_QEMU_AARCH64})
