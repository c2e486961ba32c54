// The cost of evaluating one package script: a fresh interpreter, the
// template script run and read, the interpreter closed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "util.h"

namespace {

// A directory holding a freshly written template script, removed at the end.
class TemplateScript {
 public:
  TemplateScript() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/drelk-bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
    path_ = dir_ + "/config.lua";
    if (!drelk::writeConfig(path_, "/home/bench/.config/nvim").ok()) std::abort();
  }
  ~TemplateScript() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

void BM_LoadTemplateConfig(benchmark::State& state) {
  TemplateScript script;
  for (auto _ : state) {
    drelk::Result<drelk::packageConfig> cfg = drelk::loadConfig(script.path(), {});
    if (!cfg.ok()) {
      state.SkipWithError(cfg.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadTemplateConfig);

}  // namespace
