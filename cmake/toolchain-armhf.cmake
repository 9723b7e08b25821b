# Cross build for 32-bit ARM Linux (hard float) with Debian's cross compiler and multiarch
# libraries:
#   apt-get install g++-arm-linux-gnueabihf qemu-user-static
#   dpkg --add-architecture armhf && apt-get update
#   apt-get install libpugixml-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# Tests run under qemu-user; scripts/cross-test does all of this.
set(NATPROBE_CROSS_TRIPLET arm-linux-gnueabihf)
set(NATPROBE_CROSS_PROCESSOR arm)
set(NATPROBE_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
