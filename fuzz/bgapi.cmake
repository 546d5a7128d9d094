brivane_add_fuzzer(fuzz_bgapi_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bgapi_reader.cpp LIBS bgapi)
