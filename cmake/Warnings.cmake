# Warnings as errors for our own code; third-party headers come in as system headers.
add_library(brivane_warnings INTERFACE)
target_compile_options(brivane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wno-missing-field-initializers -Werror)
