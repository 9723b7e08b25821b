# Cross build for 64-bit ARM Linux with Debian's cross compiler and multiarch libraries:
#   apt-get install g++-aarch64-linux-gnu qemu-user-static
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install libpugixml-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
# Tests run under qemu-user; scripts/cross-test does all of this.
set(NATPROBE_CROSS_TRIPLET aarch64-linux-gnu)
set(NATPROBE_CROSS_PROCESSOR aarch64)
set(NATPROBE_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
