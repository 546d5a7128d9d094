# In-memory byte-stream pair with fault injection and a BLE timing model.
target_sources(brivane_test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/memory_stream.cpp)
