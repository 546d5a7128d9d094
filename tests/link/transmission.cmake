# Serial framing: checksums, frames, protocol against a scripted far end, two ends under faults.
brivane_add_test(test_crc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_crc.cpp)
brivane_add_test(test_transmission
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_transmission_frames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_transmission_protocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_transmission_memory_stream.cpp
  THREADED)
brivane_add_test(test_transmission_faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transmission_faults.cpp
  THREADED)
