# The crash test: the built binary is killed with SIGKILL at every counted
# file-system call of add, unlink, remove and the stale-link dialogue's
# unlink, by a preloaded shim (Linux with glibc only). The shim carries no
# sanitizer runtime, so it loads into any build of drelk.
if(DRELK_TESTS AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  drelk_test_shim(drelk_crash tests/crash_shim.cpp)

  add_executable(drelk_crash_tests
    tests/crash_test.cpp
    tests/safety_support.cpp
    tests/testutil.cpp)
  target_link_libraries(drelk_crash_tests PRIVATE drelkcore GTest::gtest GTest::gtest_main)
  add_dependencies(drelk_crash_tests drelk drelk_crash)
  target_compile_definitions(drelk_crash_tests PRIVATE
    DRELK_CRASH_SHIM="$<TARGET_FILE:drelk_crash>")
  gtest_discover_tests(drelk_crash_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "DRELK_BIN=$<TARGET_FILE:drelk>" TIMEOUT 1800)
endif()
