# Fault injection for the scanner's end-to-end tests: a preloadable clock
# that lets a test take a run's work directory name before the run does.
add_library(fixed_clock SHARED ${CMAKE_CURRENT_LIST_DIR}/fixed_clock.cc)
if(TARGET scanner_e2e)
  target_compile_definitions(scanner_e2e PRIVATE FIXED_CLOCK_LIB="$<TARGET_FILE:fixed_clock>")
  add_dependencies(scanner_e2e fixed_clock)
endif()
