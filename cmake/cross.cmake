# cross.cmake: what every toolchain file of cmake/ shares. The including file sets
# TRAFCAST_TRIPLET (the Debian cross compiler's prefix), TRAFCAST_PROCESSOR, optionally
# TRAFCAST_ARCH_FLAGS (compiler flags for the processor; scripts/cross builds libpcap with them
# too) and, for a foreign processor, TRAFCAST_QEMU (the qemu-user program that runs its binaries
# here).
if(TRAFCAST_QEMU)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${TRAFCAST_PROCESSOR})
  find_program(TRAFCAST_QEMU_PATH ${TRAFCAST_QEMU} REQUIRED)
  # Programs are linked statically, so qemu needs no sysroot for their libraries.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRAFCAST_QEMU_PATH})
endif()
# Position-dependent code: the programs are static executables, never shared objects, and the
# code is smaller without the indirections of PIE. TRAFCAST_ARCH_FLAGS adds a processor's own.
set(CMAKE_C_FLAGS_INIT "-fno-pie ${TRAFCAST_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "-fno-pie ${TRAFCAST_ARCH_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-no-pie")
# TRAFCAST_MUSL, when set, is the musl that scripts/cross built, with compilers that use it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRAFCAST_MUSL)
if(TRAFCAST_MUSL)
  set(CMAKE_C_COMPILER ${TRAFCAST_MUSL}/bin/${TRAFCAST_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${TRAFCAST_MUSL}/bin/${TRAFCAST_TRIPLET}-g++)
else()
  set(CMAKE_C_COMPILER ${TRAFCAST_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${TRAFCAST_TRIPLET}-g++)
endif()
set(CMAKE_STRIP ${TRAFCAST_TRIPLET}-strip CACHE FILEPATH "strip for the target")

# Libraries built for the target (libpcap, GoogleTest) are looked for in TRAFCAST_DEPS_PREFIX
# only, never among the host's: pkg-config reads that prefix's .pc files and nothing else.
if(DEFINED TRAFCAST_DEPS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${TRAFCAST_DEPS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  list(APPEND CMAKE_FIND_ROOT_PATH "${TRAFCAST_DEPS_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${TRAFCAST_DEPS_PREFIX}")
endif()
if(TRAFCAST_QEMU)
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TRAFCAST_TRIPLET})
endif()
