# REST round trips between the host's client stack and a JSON REST server over the in-memory
# link; the in-memory link is test support compiled in directly.
add_executable(bench_rest
  ${CMAKE_CURRENT_LIST_DIR}/bench_rest.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/memory_stream.cpp)
target_include_directories(bench_rest PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_rest PRIVATE brivane_firmware_api brivane_warnings)
