# mipsel.cmake: toolchain file for little-endian 32-bit MIPS, with Debian's mipsel-linux-gnu cross
# compiler; tests run under qemu-mipsel-static.
set(TRAFCAST_TRIPLET mipsel-linux-gnu)
set(TRAFCAST_PROCESSOR mipsel)
# Non-PIC code for executables (abicalls without the shared-object sequences): smaller.
set(TRAFCAST_ARCH_FLAGS "-mno-shared")
set(TRAFCAST_QEMU qemu-mipsel-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
