# The frame receiver of the serial framing.
brivane_add_fuzzer(fuzz_frame_receiver SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_frame_receiver.cpp)
