# Cross build for 32-bit big-endian MIPS (o32, mips32r2, hard float), linked
# static. QRYTIDE_MIPS_PREFIX is the prefix scripts/mips-deps fills with the
# static C/C++ libraries; header-only libraries come from the host's /usr/include
# through links in <prefix>/include (never the host's glibc headers).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

if(NOT QRYTIDE_MIPS_PREFIX)
  set(QRYTIDE_MIPS_PREFIX "$ENV{QRYTIDE_MIPS_PREFIX}")
endif()
if(NOT QRYTIDE_MIPS_PREFIX)
  message(FATAL_ERROR "QRYTIDE_MIPS_PREFIX is not set (scripts/mips-deps prints it)")
endif()
# try_compile projects see the toolchain file again, without the cache.
set(ENV{QRYTIDE_MIPS_PREFIX} "${QRYTIDE_MIPS_PREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QRYTIDE_MIPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${QRYTIDE_MIPS_PREFIX}")
set(CMAKE_PREFIX_PATH "${QRYTIDE_MIPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${QRYTIDE_MIPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips)

# Small code first; sections per function so the linker drops what is unused.
# The binaries are static, so their code need not be position-independent: on
# MIPS that means direct calls and no GOT loads (as in scripts/mips-deps).
# 64-bit time_t and off_t as in the libraries scripts/mips-deps builds (glibc
# keeps 32-bit ones on 32-bit targets unless asked).
set(_qrytide_mips_flags "-march=mips32r2 -fno-pie -mplt -ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${_qrytide_mips_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_qrytide_mips_flags}")
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "")
# 64-bit atomics on MIPS32 come from libatomic.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections -pthread")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")
set(CMAKE_C_STANDARD_LIBRARIES "-latomic")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${QRYTIDE_MIPS_PREFIX}/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${QRYTIDE_MIPS_PREFIX}/include")
