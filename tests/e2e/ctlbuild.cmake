# End-to-end tests of quelmar-ctlbuild: the sandbox build run as a process
# against its own root, its output read back with freecdb's and tinycdb's tools.

# Makes close(2) of the temporary database fail as a late write error would
# (loaded into the program with LD_PRELOAD).
add_library(ctlbuild_fail_close SHARED ${CMAKE_CURRENT_LIST_DIR}/ctlbuild_fail_close.cc)
target_link_libraries(ctlbuild_fail_close PRIVATE ${CMAKE_DL_LIBS})

add_executable(ctlbuild_e2e_test ${CMAKE_CURRENT_LIST_DIR}/ctlbuild_e2e_test.cc)
target_link_libraries(ctlbuild_e2e_test PRIVATE GTest::gtest_main)
target_include_directories(ctlbuild_e2e_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(ctlbuild_e2e_test PRIVATE
  CTLBUILD_SANDBOX_BIN="$<TARGET_FILE:quelmar-ctlbuild-sandbox>"
  CTLBUILD_BIN="$<TARGET_FILE:quelmar-ctlbuild>"
  CTLBUILD_CONTROL_DIR="${CTLBUILD_SANDBOX_QMAIL_HOME}/control"
  CTLBUILD_FAIL_CLOSE="$<TARGET_FILE:ctlbuild_fail_close>")
add_dependencies(ctlbuild_e2e_test quelmar-ctlbuild quelmar-ctlbuild-sandbox ctlbuild_fail_close)
# One sandbox root for the compiler's tests: they take turns.
gtest_discover_tests(ctlbuild_e2e_test PROPERTIES RESOURCE_LOCK sandbox-ctl TIMEOUT 300)
