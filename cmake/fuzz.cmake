# libFuzzer targets (clang only) and the safety tests: fault injection, the
# no-data-lost property run, and the write-failure shim they preload.
option(DRELK_FUZZ "Build the libFuzzer targets (needs clang with libFuzzer)" OFF)

if(DRELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DRELK_FUZZ needs clang; configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # The library gets coverage instrumentation; only the targets link the
  # fuzzer's main. Without DRELK_SANITIZE the sanitizers are added here.
  set(DRELK_FUZZ_FLAGS -fsanitize=fuzzer-no-link)
  if(NOT DRELK_SANITIZE)
    list(APPEND DRELK_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
         -fno-omit-frame-pointer)
  endif()
  target_compile_options(drelkcore PRIVATE ${DRELK_FUZZ_FLAGS})
  add_custom_target(fuzzers)
  foreach(name quote path glob config)
    add_executable(fuzz_${name} fuzz/${name}_fuzz.cpp)
    target_link_libraries(fuzz_${name} PRIVATE drelkcore)
    target_compile_options(fuzz_${name} PRIVATE ${DRELK_FUZZ_FLAGS} -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer
                        $<$<NOT:$<BOOL:${DRELK_SANITIZE}>>:-fsanitize=address,undefined>)
    add_dependencies(fuzzers fuzz_${name})
  endforeach()
endif()

# The safety tests run the built binary (DRELK_BIN). On Linux with glibc they
# also preload a shim that makes writes fail part-way; it carries no
# sanitizer runtime, so it loads into any build of drelk.
if(DRELK_TESTS)
  add_executable(drelk_safety_tests
    tests/safety_test.cpp
    tests/nodataloss_test.cpp
    tests/safety_support.cpp
    tests/testutil.cpp)
  target_link_libraries(drelk_safety_tests PRIVATE drelkcore GTest::gtest GTest::gtest_main)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    drelk_test_shim(drelk_write_fault tests/write_fault_shim.cpp)
    add_dependencies(drelk_safety_tests drelk_write_fault)
    target_compile_definitions(drelk_safety_tests PRIVATE
      DRELK_WRITE_FAULT_SHIM="$<TARGET_FILE:drelk_write_fault>")
  endif()
  gtest_discover_tests(drelk_safety_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "DRELK_BIN=$<TARGET_FILE:drelk>" TIMEOUT 120)
endif()
