# Cross build for 32-bit MIPS little endian (o32 ABI) with Debian's
# g++-mipsel-linux-gnu. That toolchain is glibc-based; the routers this runs on
# use musl, so this build checks word size, alignment, atomics and the MIPS
# errno/signal/socket numbers, not libc behaviour.
#
# The target's libraries (OpenSSL, PCRE, cJSON, GoogleTest) are looked up in
# OVLY_MIPSEL_SYSROOT, a tree the mipsel -dev packages were unpacked into
# (default: build/mipsel/sysroot, which scripts/test-mipsel.sh makes); the
# compiler's own libc and libstdc++ come from /usr/mipsel-linux-gnu.
# Unit tests run under qemu-mipsel, which ctest and gtest_discover_tests use as
# the emulator.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(OVLY_TARGET_TRIPLE mipsel-linux-gnu)

set(CMAKE_C_COMPILER ${OVLY_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${OVLY_TARGET_TRIPLE}-g++)

# try_compile projects re-read this file without the cache: pass the value on.
if(NOT OVLY_MIPSEL_SYSROOT)
  if(DEFINED ENV{OVLY_MIPSEL_SYSROOT})
    set(OVLY_MIPSEL_SYSROOT "$ENV{OVLY_MIPSEL_SYSROOT}")
  else()
    get_filename_component(OVLY_MIPSEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/mipsel/sysroot" ABSOLUTE)
  endif()
endif()
set(ENV{OVLY_MIPSEL_SYSROOT} "${OVLY_MIPSEL_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVLY_MIPSEL_SYSROOT)

set(_ovly_cross_root /usr/${OVLY_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${_ovly_cross_root} ${OVLY_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian keeps architecture-specific headers (opensslconf.h) apart.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${OVLY_MIPSEL_SYSROOT}/usr/include/${OVLY_TARGET_TRIPLE})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${OVLY_MIPSEL_SYSROOT}/usr/include/${OVLY_TARGET_TRIPLE})

# The host's pkg-config, reading only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR}
    "${OVLY_MIPSEL_SYSROOT}/usr/lib/${OVLY_TARGET_TRIPLE}/pkgconfig:${OVLY_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${OVLY_MIPSEL_SYSROOT}")
unset(ENV{PKG_CONFIG_PATH})

# musl (1.2 on) has 64-bit off_t, ino_t and time_t on every target; glibc keeps
# 32-bit ones unless asked. With them, readdir and stat fail with EOVERFLOW on
# large inode numbers and ext4's hashed directory offsets (which qemu passes
# through from the host), and times past 2038 wrap, none of which happens on
# the target. Debian's mipsel OpenSSL still has a 32-bit time_t: code must not
# hand it a time_t (X509_gmtime_adj takes a long; on little endian a time_t
# pointer happens to read right until 2038).
# -fno-ipa-icf: GCC 12 at -O2 merges functions that differ only in the type of
# a constant passed to a variadic call (f(-1) and f(-1LL)), so the merged copy
# passes the wrong argument size.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -fno-ipa-icf")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -fno-ipa-icf")

# std::atomic<uint64_t> has no lock-free form on MIPS32; GCC calls libatomic.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")

find_program(OVLY_QEMU_MIPSEL NAMES qemu-mipsel qemu-mipsel-static)
if(OVLY_QEMU_MIPSEL)
  # -L makes the target's loader and libc (from the cross toolchain) found
  # under their usual paths.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OVLY_QEMU_MIPSEL} -L ${_ovly_cross_root})
endif()
