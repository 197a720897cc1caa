# Sources of liboru.so, one line per class.
target_sources(oru PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/AccessUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/AudioCodecInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/BitrateCalculator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/HlsTsTimestampCalculator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Jpeg2000Au.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PictureInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PluginRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RealTimeScheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RealTimeStc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SharedScheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SharedThreadPool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Sound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SoundInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TsBitrateCalculator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TsExtractor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TsInput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TsPacket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TsRealTimeScheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TsTimestampCalculator.cpp
)
