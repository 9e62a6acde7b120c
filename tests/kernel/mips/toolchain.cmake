# SPDX-License-Identifier: GPL-2.0-or-later
# Static 32-bit big-endian MIPS binaries with Debian's cross compilers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
# Where build-userland.sh puts the static libmnl: a root of its own, so
# that the library path pkg-config gives is searched as it is.
if(DEFINED ENV{ZQV_MIPS_MNL})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{ZQV_MIPS_MNL})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
