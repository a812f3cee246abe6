# Every outside library, found once through pkg-config and used by its imported target name.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(AV REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xtst xrandr)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
find_package(OpenGL REQUIRED)

# Asio is header-only; Debian installs it into the default include path.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(qm_asio INTERFACE)
target_include_directories(qm_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_link_libraries(qm_asio INTERFACE Threads::Threads)
# GCC cannot instrument the fences that Asio's headers use and warns about each one under
# ThreadSanitizer; the warning says nothing about our code, so it must not fail the build.
if(QM_TSAN)
  target_compile_options(qm_asio INTERFACE -Wno-tsan)
endif()
# g++ 12 at -O2 takes the sized operator delete of Asio's coroutine frames for a mismatch with
# their operator new (a known false positive of its inliner).
target_compile_options(qm_asio INTERFACE -Wno-mismatched-new-delete)

if(QM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
