# The package files of the install and the FFmpeg libraries beside the plug-in.
include(CMakePackageConfigHelpers)

set(ORU_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Oru)
install(EXPORT OruTargets NAMESPACE Oru:: DESTINATION ${ORU_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OruConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OruConfig.cmake INSTALL_DESTINATION ${ORU_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OruConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OruConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/OruConfigVersion.cmake
  DESTINATION ${ORU_PACKAGE_DIR})

# pkg-config finds the prefix from where the file lies, so a copied prefix works.
string(REGEX REPLACE "[^/]+" ".." ORU_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(${CMAKE_CURRENT_LIST_DIR}/oru.pc.in ${CMAKE_CURRENT_BINARY_DIR}/oru.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/oru.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The FFmpeg the plug-in was built with, when it is not the system's: its
# shared libraries (by SONAME) go beside the plug-in, their run paths made
# $ORIGIN, so the prefix no longer needs the FFmpeg build it came from.
if(FFMPEG_PREFIX)
  set(ORU_INSTALL_FFMPEG_DEFAULT ON)
else()
  set(ORU_INSTALL_FFMPEG_DEFAULT OFF)
endif()
option(ORU_INSTALL_FFMPEG "Install the FFmpeg libraries the plug-in links beside it" ${ORU_INSTALL_FFMPEG_DEFAULT})
if(FFMPEG_PREFIX)
  file(GLOB ORU_FFMPEG_LIBRARIES "${FFMPEG_LIBRARY_DIR}/lib*.so.*")
  list(FILTER ORU_FFMPEG_LIBRARIES INCLUDE REGEX "/lib[A-Za-z0-9_]+\\.so\\.[0-9]+$")
  # The build tree's lib directory links to them as the prefix holds them.
  file(MAKE_DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  foreach(library IN LISTS ORU_FFMPEG_LIBRARIES)
    get_filename_component(name ${library} NAME)
    file(CREATE_LINK ${library} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/${name} SYMBOLIC)
  endforeach()
endif()
if(ORU_INSTALL_FFMPEG)
  foreach(library IN LISTS ORU_FFMPEG_LIBRARIES)
    # One file under the SONAME (the library's own name, not a link to it).
    get_filename_component(name ${library} NAME)
    get_filename_component(file ${library} REALPATH)
    install(FILES ${file} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME ${name})
    install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/${name}\"
      NEW_RPATH \"\$ORIGIN\")")
  endforeach()
endif()
