# Sources of liboru.so, one line per class.
target_sources(oru PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/AccessUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/AudioCodecInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/AvcAu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/AvcDataExtractor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/BitstreamWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/CcPacket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/FlvMuxer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Jpeg2000Au.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/MpFifo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PictureInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PluginRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RealTimeStc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SharedScheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SharedThreadPool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Sound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SoundInfo.cpp
)
