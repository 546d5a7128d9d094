# Packets, stream filters, REST messages, REST client and channel stacking.
target_sources(brivane_firmware_api PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rest_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channels.cpp
)
