# Cross-building for the appliance: 32-bit ARM, hard float (Debian's arm-linux-gnueabihf compiler and
# the :armhf development packages). Programs built here run on this machine under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# pkg-config reads the :armhf packages' files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
# GCC notes on every function that passes certain structures by value that their passing changed in
# GCC 7.1 ("parameter passing for argument of type ... changed in GCC 7.1"): it matters only when
# linking with code built by an older compiler, which nothing here is.
add_compile_options(-Wno-psabi)
