# REST over the whole BLE road: virtual BLED112 dongle with a simulated sensor, BLED112 client,
# byte stream, framing and REST.
add_executable(bench_ble_rest ${CMAKE_CURRENT_LIST_DIR}/bench_ble_rest.cpp)
target_include_directories(bench_ble_rest PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_ble_rest PRIVATE brivane_firmware_api brivane_ble_bled112 sim_fleet brivane_warnings)
