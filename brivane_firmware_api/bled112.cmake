# The BLED112 back end sits on the BGAPI driver, which itself uses this library's log and
# events, so it is a library of its own.
add_library(brivane_ble_bled112 STATIC ${CMAKE_CURRENT_LIST_DIR}/ble_bled112.cpp)
target_link_libraries(brivane_ble_bled112 PUBLIC brivane_firmware_api bgapi PRIVATE brivane_warnings PkgConfig::UTF8PROC)
