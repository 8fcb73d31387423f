// Per-iteration timing for the benchmarks.
//
// Google Benchmark reports the mean time of an iteration. The operations here
// wait on the disk, whose flushes now and then take many times their usual
// time, so each benchmark also times every iteration itself and reports the
// median (counter "p50_us", in microseconds, divided by `per` items when one
// iteration covers several, such as the perches of a list).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kiv::bench {

class Samples {
 public:
  explicit Samples(benchmark::State& state) : state_(state) {}
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;

  // Runs `op` once per iteration of the benchmark loop and times it.
  template <class Op>
  void run(Op&& op) {
    for (auto _ : state_) {
      const auto start = std::chrono::steady_clock::now();
      op();
      const auto stop = std::chrono::steady_clock::now();
      us_.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
  }

  // Sets the median (and the 90th percentile) as counters.
  void report(double per = 1.0) {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    state_.counters["p50_us"] = us_[us_.size() / 2] / per;
    state_.counters["p90_us"] = us_[us_.size() * 9 / 10] / per;
  }

 private:
  benchmark::State& state_;
  std::vector<double> us_;
};

}  // namespace kiv::bench
