# Micro-benchmarks: built on request only, never part of the test run.
option(DRELK_BENCH "Build the micro-benchmarks (needs Google Benchmark)" OFF)

if(DRELK_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(config_bench bench/config_bench.cpp)
  target_link_libraries(config_bench PRIVATE drelkcore drelk_warnings benchmark::benchmark benchmark::benchmark_main)
endif()
