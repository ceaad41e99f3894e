# arm64.cmake: toolchain file for 64-bit ARM, with Debian's aarch64-linux-gnu cross
# compiler; tests run under qemu-aarch64-static.
set(TRAFCAST_TRIPLET aarch64-linux-gnu)
set(TRAFCAST_PROCESSOR aarch64)
set(TRAFCAST_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
