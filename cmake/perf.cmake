# End-to-end timing of drelk against bare passes, stow and find; built only
# with the other benchmarks and run by bench/run.sh, never by the tests.
if(DRELK_BENCH)
  add_executable(drelk_perf bench/perf.cpp)
  add_dependencies(drelk_perf drelk)
  target_compile_definitions(drelk_perf PRIVATE DRELK_PERF_DEFAULT_BIN="$<TARGET_FILE:drelk>")
endif()
