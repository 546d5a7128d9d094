# BLE model and the byte stream over the sensor's GATT service.
target_sources(brivane_firmware_api PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ble.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ble_service/byte_stream.cpp
)
