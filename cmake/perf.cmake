# End-to-end timing of drelk against bare passes, stow and find; built only
# with the other benchmarks and run by bench/run.sh, never by the tests.
if(DRELK_BENCH)
  add_executable(drelk_perf bench/perf.cpp)
  add_dependencies(drelk_perf drelk)
  target_compile_definitions(drelk_perf PRIVATE DRELK_PERF_DEFAULT_BIN="$<TARGET_FILE:drelk>")

  # drelk walking each package's target root on its own, as before the
  # shared walk: what `bench/run.sh --plain-walk` times the current build against.
  add_executable(drelk_perf_plainwalk src/main.cpp)
  target_link_libraries(drelk_perf_plainwalk PRIVATE drelkcore)
  target_compile_definitions(drelk_perf_plainwalk PRIVATE ${DRELK_VERSION_DEFINITION}
                             DRELK_WALK_PER_PACKAGE=1)
endif()
