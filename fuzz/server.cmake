# The REST server fed with arbitrary request packets.
if(TARGET sim_sensor)
  brivane_add_fuzzer(fuzz_rest_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_rest_server.cpp LIBS sim_sensor)
endif()
