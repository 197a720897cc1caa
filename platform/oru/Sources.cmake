# Sources of liboru.so, one line per class.
target_sources(oru PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/Math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PluginRegistry.cpp
)
