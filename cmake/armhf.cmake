# armhf.cmake: toolchain file for 32-bit ARM (hard float), with Debian's arm-linux-gnueabihf cross
# compiler; tests run under qemu-arm-static.
set(TRAFCAST_TRIPLET arm-linux-gnueabihf)
set(TRAFCAST_PROCESSOR arm)
set(TRAFCAST_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
