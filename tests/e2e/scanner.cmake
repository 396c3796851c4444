# End-to-end tests of the scanner: the sandbox build run as a process, with a
# stand-in qmail-queue. Every tests/e2e/scanner_*_test.cc joins one binary.

add_executable(standin_qmail_queue ${CMAKE_CURRENT_LIST_DIR}/standin_qmail_queue.cc)

add_library(scanner_e2e_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/harness.cc)
target_include_directories(scanner_e2e_harness PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(scanner_e2e_harness PRIVATE
  SANDBOX_ROOT="${SANDBOX_ROOT}"
  QUELMAR_SANDBOX_BIN="$<TARGET_FILE:quelmar-sandbox>"
  QUELMAR_BIN="$<TARGET_FILE:quelmar>"
  STANDIN_QMAIL_QUEUE="$<TARGET_FILE:standin_qmail_queue>")
find_package(Threads REQUIRED)
target_link_libraries(scanner_e2e_harness PUBLIC GTest::gtest Threads::Threads)
add_dependencies(scanner_e2e_harness quelmar quelmar-sandbox standin_qmail_queue)

file(GLOB SCANNER_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/scanner_*_test.cc)
if(SCANNER_E2E_TESTS)
  add_executable(scanner_e2e ${SCANNER_E2E_TESTS})
  target_link_libraries(scanner_e2e PRIVATE scanner_e2e_harness GTest::gtest_main)
  # One sandbox root per build directory: its tests take turns.
  gtest_discover_tests(scanner_e2e PROPERTIES RESOURCE_LOCK sandbox TIMEOUT 300)
endif()
