// Entry of lumivista_bench: log output only for warnings, so the tables stay readable.
#include <benchmark/benchmark.h>

#include "common/log.hpp"

int main(int argc, char** argv) {
  lumivista::log::set_filter("warn");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
