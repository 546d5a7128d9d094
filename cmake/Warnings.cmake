# Our own code compiles with a wide set of warnings. BRIVANE_WERROR turns them into errors; the
# test script and CI turn it on, while a plain build on a newer or older compiler still succeeds.
# Third-party headers come in as system headers, so their own warnings stay silent.
option(BRIVANE_WERROR "Treat warnings in our own code as errors" OFF)

add_library(brivane_warnings INTERFACE)
target_compile_options(brivane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wno-missing-field-initializers
  $<$<BOOL:${BRIVANE_WERROR}>:-Werror>)

# The one place where third-party code is silenced inside our translation units. g++ 12, when it
# optimises, inlines libstdc++'s vector insert, copy and comparison and then reports impossible
# sizes ("offset 9 is out of the bounds [0, 9]", bounds above 2^63) on perfectly ordinary byte
# vector code; these reports are known false positives of that compiler version, fixed in later
# ones. Unoptimised builds (and the sanitizer runs, which check bounds for real) keep them on.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(brivane_warnings INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict>)
endif()
