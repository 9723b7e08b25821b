# The common part of the Debian cross toolchain files: NATPROBE_CROSS_TRIPLET names the compiler
# and the multiarch directory, NATPROBE_CROSS_QEMU the user-mode emulator that runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${NATPROBE_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${NATPROBE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NATPROBE_CROSS_TRIPLET}-g++)
# Multiarch packages install beside the host's: the target's libraries and CMake packages are
# found under /usr/lib/<triplet>, the headers in /usr/include, where the cross compiler looks.
set(CMAKE_LIBRARY_ARCHITECTURE ${NATPROBE_CROSS_TRIPLET})
# pkg-config, where a find module asks it, reads only the target's files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${NATPROBE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# The emulator runs the tests with the target's multiarch loader and C library (libc6:<arch>,
# which the multiarch pugixml brings), found at their usual paths. The cross compiler's own copy
# under /usr/<triplet> (QEMU_LD_PREFIX) is not used: threads hang with it under qemu-user.
find_program(NATPROBE_CROSS_EMULATOR NAMES ${NATPROBE_CROSS_QEMU}-static ${NATPROBE_CROSS_QEMU})
if(NATPROBE_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NATPROBE_CROSS_EMULATOR})
endif()
