# Bulk transfer through the serial framing over the in-memory link with the BLE timing model.
# The in-memory link is test support; it is compiled in directly so the benchmark does not depend
# on the test framework.
add_executable(bench_transmission
  ${CMAKE_CURRENT_LIST_DIR}/bench_transmission.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/memory_stream.cpp)
target_include_directories(bench_transmission PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_transmission PRIVATE brivane_firmware_api brivane_warnings)
# What one sleep and wake-up of a thread costs on the machine running the benchmarks.
add_executable(bench_wakeup ${CMAKE_CURRENT_LIST_DIR}/bench_wakeup.cpp)
target_include_directories(bench_wakeup PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_wakeup PRIVATE brivane_warnings Threads::Threads)
