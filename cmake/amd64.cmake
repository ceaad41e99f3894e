# amd64.cmake: toolchain file for this machine's own processor, used for the same static build
# with a self-built libpcap as the cross builds; its tests, the live capture ones too, run natively.
set(TRAFCAST_TRIPLET x86_64-linux-gnu)
set(TRAFCAST_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
