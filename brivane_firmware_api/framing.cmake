# Serial framing and its checksums.
target_sources(brivane_firmware_api PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transmission.cpp
)
