# Builds the notices text that the about window writes out: one section per library the program
# links, with its version, licence and the copyright and licence text that the system's package
# of it installs, then the full texts of the licences those refer to. Lines end in CR LF.

# One entry per component: name | pkg-config module that gives its version | licence | linked as |
# packages with its copyright file.
set(qm_notice_components
  "Dear ImGui|imgui|MIT|imgui|libimgui-dev"
  "stb (font rasteriser and rectangle packer of Dear ImGui)||MIT or Unlicense|stb|libstb0"
  "SDL2|sdl2|Zlib|sdl2|libsdl2-2.0-0"
  "OpenGL (libglvnd)||MIT|OpenGL|libgl1"
  "libsodium|libsodium|ISC|libsodium|libsodium23"
  "{fmt}|fmt|MIT|fmt|libfmt9"
  "zlib|zlib|Zlib|zlib|zlib1g"
  "GnuTLS|gnutls|LGPL-2.1-or-later|gnutls|libgnutls30"
  "ngtcp2|libngtcp2|MIT|libngtcp2, libngtcp2_crypto_gnutls|libngtcp2-9"
  "libjpeg-turbo (TurboJPEG)|libturbojpeg|IJG AND BSD-3-Clause AND Zlib|libturbojpeg|libturbojpeg0"
  "libpng|libpng|libpng-2.0|libpng|libpng16-16"
  "Opus|opus|BSD-3-Clause|opus|libopus0"
  "FFmpeg|libavcodec|GPL-2.0-or-later (this build of FFmpeg includes GPL components)|libavcodec, libavformat, libavutil, libswscale|libavcodec59"
  "x264 (the H.264 encoder inside FFmpeg)||GPL-2.0-or-later|libx264 (through libavcodec)|libx264-164"
  "Xlib and X extensions|x11|MIT|x11, xext, xdamage, xfixes, xtst, xrandr|libx11-6 libxext6 libxdamage1 libxfixes3 libxtst6 libxrandr2"
  "PulseAudio client libraries|libpulse|LGPL-2.1-or-later|libpulse-simple, libpulse|libpulse0"
  "AT-SPI|atspi-2|LGPL-2.1-or-later|atspi-2|libatspi2.0-0"
  "GLib and GObject|glib-2.0|LGPL-2.1-or-later|glib-2.0, gobject-2.0|libglib2.0-0"
  "Asio||BSL-1.0|asio|libasio-dev"
  "GNU C++ library (libstdc++) and GCC runtime||GPL-3.0-or-later WITH GCC-exception-3.1|libstdc++, libgcc_s|libstdc++6 libgcc-s1"
  "GNU C library||LGPL-2.1-or-later|libc|libc6"
)
set(qm_notice_licences GPL-2 GPL-3 LGPL-2.1)

function(qm_write_third_party_notices out_file)
  set(rule "================================================================================")
  set(text "Quillmarch: third-party components\n\n")
  string(APPEND text "Quillmarch is free software under the GNU General Public License, version 3 or later.\n")
  string(APPEND text "It is built from the components below. Each section names the component, its version,\n")
  string(APPEND text "its licence and how the program links it, followed by its copyright and licence text.\n\n")
  foreach(entry IN LISTS qm_notice_components)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 version_module)
    set(version "")
    if(version_module)
      execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --modversion ${version_module}
        OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    list(GET fields 2 licence)
    list(GET fields 3 linked)
    list(GET fields 4 packages)
    string(APPEND text "${rule}\n${name}")
    if(version)
      string(APPEND text " ${version}")
    endif()
    string(APPEND text "\nLicence: ${licence}\nLinked as: ${linked}\n${rule}\n\n")
    string(REPLACE " " ";" package_list "${packages}")
    foreach(package IN LISTS package_list)
      set(copyright "/usr/share/doc/${package}/copyright")
      if(EXISTS "${copyright}")
        file(READ "${copyright}" body)
        string(APPEND text "${body}\n")
      else()
        string(APPEND text "(The copyright file of ${package} was not installed when this program was built.)\n\n")
      endif()
    endforeach()
  endforeach()
  foreach(licence IN LISTS qm_notice_licences)
    set(licence_file "/usr/share/common-licenses/${licence}")
    if(EXISTS "${licence_file}")
      file(READ "${licence_file}" body)
      string(APPEND text "${rule}\nFull text of ${licence}\n${rule}\n\n${body}\n")
    endif()
  endforeach()
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  # Written through a copy that changes the file only when its bytes change, so that a new
  # configure run does not rebuild the program.
  file(WRITE "${out_file}.new" "${text}")
  configure_file("${out_file}.new" "${out_file}" COPYONLY)
endfunction()
