# Cross build for the board: 32-bit ARM, hard-float glibc, with Debian's
# cross compiler and the armhf libraries installed through multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# GCC notes every function that passes a std::pair or similar by value as
# "parameter passing ... changed in GCC 7.1": that only matters to code
# linked with objects of a compiler older than 7.1, which the program never
# is. The notes were half the build's output.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
# The Debian architecture of the package (dist/CMakeLists.txt).
set(QV_DEB_ARCHITECTURE armhf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Unit tests run under user-mode emulation. The armhf loader and libraries come
# from the multiarch packages in /lib and /usr/lib/arm-linux-gnueabihf; the
# cross toolchain's own sysroot (qemu -L) crashes on the first new thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# pkg-config finds the armhf libraries' .pc files (Lua, OpenSSL), not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
