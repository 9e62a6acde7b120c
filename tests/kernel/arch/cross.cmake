# SPDX-License-Identifier: GPL-2.0-or-later
# Cross-builds zqvctl for a guest of scripts/kernel-test --arch: the Debian
# cross compiler ZQV_CROSS (a prefix such as s390x-linux-gnu-) and libmnl
# unpacked under ZQV_SYSROOT, found by pkg-config through ZQV_TRIPLET.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZQV_CROSS}gcc)
set(CMAKE_CXX_COMPILER ${ZQV_CROSS}g++)
set(CMAKE_FIND_ROOT_PATH ${ZQV_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} ${ZQV_SYSROOT}/usr/lib/${ZQV_TRIPLET}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZQV_SYSROOT})
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZQV_CROSS ZQV_SYSROOT ZQV_TRIPLET)
