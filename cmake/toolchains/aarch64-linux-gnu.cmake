# Cross-compiling for 64-bit ARM Debian (a Raspberry Pi on Raspberry Pi OS
# or Debian 12) with Debian's cross toolchain (crossbuild-essential-arm64).
# The target's libraries come from multiarch under /usr/lib/aarch64-linux-gnu;
# libindi's headers and indiserver, which are not Multi-Arch, from the sysroot
# scripts/install-cross-deps unpacks into build/sysroot-arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The tests, and the build steps that run the program, start it through
# qemu; multiarch put the target's loader where the binaries look for it.
find_program(TORVIK_QEMU qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TORVIK_QEMU})

set(TORVIK_TARGET_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot-arm64" CACHE PATH
  "The unpacked target packages that multiarch cannot install")
get_filename_component(TORVIK_TARGET_SYSROOT "${TORVIK_TARGET_SYSROOT}" ABSOLUTE)
list(APPEND CMAKE_INCLUDE_PATH ${TORVIK_TARGET_SYSROOT}/usr/include)
list(APPEND CMAKE_LIBRARY_PATH ${TORVIK_TARGET_SYSROOT}/usr/lib/aarch64-linux-gnu)

# pkg-config reads the target's .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The Debian package's architecture.
set(TORVIK_DEB_ARCHITECTURE arm64)
