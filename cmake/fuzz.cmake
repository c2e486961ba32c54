# libFuzzer targets (clang only).
option(DRELK_FUZZ "Build the libFuzzer targets (needs clang with libFuzzer)" OFF)

if(DRELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DRELK_FUZZ needs clang; configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # The libraries of the units get coverage instrumentation; only the targets link the
  # fuzzer's main. Without DRELK_SANITIZE the sanitizers are added here.
  set(DRELK_FUZZ_FLAGS -fsanitize=fuzzer-no-link)
  if(NOT DRELK_SANITIZE)
    list(APPEND DRELK_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
         -fno-omit-frame-pointer)
  endif()
  target_compile_options(drelkparts PRIVATE ${DRELK_FUZZ_FLAGS})
  target_compile_options(drelkcore PRIVATE ${DRELK_FUZZ_FLAGS})
  add_custom_target(fuzzers)
  foreach(name quote path glob config)
    add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cpp)
    target_link_libraries(fuzz_${name} PRIVATE drelkcore drelk_warnings)
    target_compile_options(fuzz_${name} PRIVATE ${DRELK_FUZZ_FLAGS} -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer
                        $<$<NOT:$<BOOL:${DRELK_SANITIZE}>>:-fsanitize=address,undefined>)
    add_dependencies(fuzzers fuzz_${name})
  endforeach()
endif()
