# Finds FFmpeg >= 7.1 through pkg-config, optionally under FFMPEG_PREFIX, and
# defines the imported target FFmpeg::FFmpeg plus FFMPEG_LIBRARY_DIR and the
# paths of the ffmpeg and ffprobe programs of that same build.
find_package(PkgConfig REQUIRED)

# Without a setting, use the FFmpeg that scripts/setup.sh chose or built.
if(NOT FFMPEG_PREFIX AND EXISTS "${PROJECT_SOURCE_DIR}/.ffmpeg-prefix")
  file(STRINGS "${PROJECT_SOURCE_DIR}/.ffmpeg-prefix" FFMPEG_PREFIX LIMIT_COUNT 1)
endif()
if(FFMPEG_PREFIX)
  set(ENV{PKG_CONFIG_PATH} "${FFMPEG_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
endif()

# The result prefix must not be FFMPEG: pkg-config would overwrite the
# FFMPEG_PREFIX setting with its own FFMPEG_PREFIX result.
pkg_check_modules(ORU_AV REQUIRED IMPORTED_TARGET GLOBAL
  libavcodec>=61.19
  libavformat>=61.7
  libavfilter>=10.4
  libavutil>=59.39
  libswresample>=5.3
  libswscale>=8.3)

add_library(FFmpeg::FFmpeg ALIAS PkgConfig::ORU_AV)
pkg_get_variable(FFMPEG_LIBRARY_DIR libavcodec libdir)
pkg_get_variable(FFMPEG_INSTALL_PREFIX libavcodec prefix)

find_program(FFMPEG_EXECUTABLE ffmpeg HINTS "${FFMPEG_INSTALL_PREFIX}/bin" NO_DEFAULT_PATH)
find_program(FFMPEG_EXECUTABLE ffmpeg)
find_program(FFPROBE_EXECUTABLE ffprobe HINTS "${FFMPEG_INSTALL_PREFIX}/bin" NO_DEFAULT_PATH)
find_program(FFPROBE_EXECUTABLE ffprobe)

message(STATUS "FFmpeg libavcodec ${ORU_AV_libavcodec_VERSION} in ${FFMPEG_LIBRARY_DIR}; ffmpeg: ${FFMPEG_EXECUTABLE}")
