# mips.cmake: toolchain file for big-endian 32-bit MIPS, with Debian's mips-linux-gnu cross
# compiler; tests run under qemu-mips-static.
set(TRAFCAST_TRIPLET mips-linux-gnu)
set(TRAFCAST_PROCESSOR mips)
# Non-PIC code for executables (abicalls without the shared-object sequences): smaller.
set(TRAFCAST_ARCH_FLAGS "-mno-shared")
set(TRAFCAST_QEMU qemu-mips-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
