brivane_add_test(test_ble_bled112 SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ble_bled112.cpp
  LIBS brivane_ble_bled112 sim_bled112 THREADED)
