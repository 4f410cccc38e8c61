# Cross-compiling for 64-bit ARM with Debian's g++-aarch64-linux-gnu; the programs run under
# qemu-aarch64 (Debian qemu-user) on Debian's arm64 C library (libc6:arm64, multiarch): with
# the cross toolchain's copy, a program that starts a thread hangs under qemu 7.2.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
# Libraries, headers and packages come from the cross toolchain's tree, from Debian's arm64
# packages (multiarch: libebur128-dev:arm64 in /usr/lib/aarch64-linux-gnu) and from any root
# given with -DCMAKE_FIND_ROOT_PATH (CI's GoogleTest built for ARM), never from the build
# machine's own libraries.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
