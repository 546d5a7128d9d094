# Packet parsers and the REST request/response decoders.
brivane_add_fuzzer(fuzz_packets SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_packets.cpp)
brivane_add_fuzzer(fuzz_rest_decoders SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_rest_decoders.cpp)
