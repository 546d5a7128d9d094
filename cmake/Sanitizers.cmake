if(BRIVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(BRIVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ refuses the memory fences inside Asio's headers under TSan unless told not to warn.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
elseif(BRIVANE_SANITIZE STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzzer variant needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  # Asio does not detect C++20 coroutines for clang on libstdc++; they work, so say so.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  # clang 14 cannot emit UBSan's function-type check for coroutines ("Cannot represent a
  # difference across sections").
  add_compile_options(-fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT BRIVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown BRIVANE_SANITIZE value: ${BRIVANE_SANITIZE}")
endif()
