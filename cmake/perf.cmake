# The generated home and the bare passes of the end-to-end benchmark; built
# only with the other benchmarks and run by bench/run.sh, never by the tests.
if(DRELK_BENCH)
  add_executable(drelk_perf bench/perf.cpp)
  target_link_libraries(drelk_perf PRIVATE drelk_warnings)
endif()
