# Cross build for 32-bit x86 Linux with Debian's cross compiler
# (g++-i686-linux-gnu), its own sysroot in /usr/i686-linux-gnu. The programs
# run here under user-mode emulation:
#   -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-i386;-L;/usr/i686-linux-gnu"
# The maths flags (-msse2 -mfpmath=sse) follow CMAKE_SYSTEM_PROCESSOR in the
# top CMakeLists.txt, as for the 32-bit Windows module.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
