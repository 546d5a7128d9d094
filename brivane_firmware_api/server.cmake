# Event-loop utilities and the REST server.
target_sources(brivane_firmware_api PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/event_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rest_server.cpp
)
