# Finds FFmpeg >= 7.1 through pkg-config, optionally under FFMPEG_PREFIX, and
# defines the imported target FFmpeg::FFmpeg plus FFMPEG_LIBRARY_DIR and the
# paths of the ffmpeg and ffprobe programs of that same build.
find_package(PkgConfig REQUIRED)

if(FFMPEG_PREFIX)
  set(ENV{PKG_CONFIG_PATH} "${FFMPEG_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
endif()

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL
  libavcodec>=61.19
  libavformat>=61.7
  libavfilter>=10.4
  libavutil>=59.39
  libswresample>=5.3
  libswscale>=8.3)

add_library(FFmpeg::FFmpeg ALIAS PkgConfig::FFMPEG)
pkg_get_variable(FFMPEG_LIBRARY_DIR libavcodec libdir)
pkg_get_variable(FFMPEG_INSTALL_PREFIX libavcodec prefix)

find_program(FFMPEG_EXECUTABLE ffmpeg HINTS "${FFMPEG_INSTALL_PREFIX}/bin" NO_DEFAULT_PATH)
find_program(FFMPEG_EXECUTABLE ffmpeg)
find_program(FFPROBE_EXECUTABLE ffprobe HINTS "${FFMPEG_INSTALL_PREFIX}/bin" NO_DEFAULT_PATH)
find_program(FFPROBE_EXECUTABLE ffprobe)

message(STATUS "FFmpeg libavcodec ${FFMPEG_libavcodec_VERSION} in ${FFMPEG_LIBRARY_DIR}; ffmpeg: ${FFMPEG_EXECUTABLE}")
