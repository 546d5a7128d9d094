# The BLED112 back end and the BLE channel factories sit on the BGAPI driver, which itself uses
# this library's log and events, so they form a library of their own.
add_library(brivane_ble_bled112 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ble_bled112.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ble_channels.cpp
)
target_link_libraries(brivane_ble_bled112
  PUBLIC brivane_firmware_api bgapi
  PRIVATE brivane_warnings PkgConfig::SERIALPORT)
