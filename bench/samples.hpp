// Per-iteration timing for the benchmarks.
//
// Google Benchmark reports the mean time of an iteration. The operations here
// wait on the disk, whose flushes now and then take many times their usual
// time, so each benchmark also times every iteration itself and reports the
// median (counter "p50_us", in microseconds, divided by `per` items when one
// iteration covers several, such as the perches of a list).
//
// A comparison runs both sides in the same benchmark, one after the other in
// every iteration (in turn first and second), so that whatever the machine is
// doing meanwhile weighs on both alike; the baseline's median is the counter
// "base_p50_us" and the ratio of the two medians "ratio".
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
    for (auto _ : state_) ours_.push_back(time(op));
  }

  // Runs `ours` and `baseline` once each per iteration, alternating which
  // goes first, and times both.
  template <class Ours, class Baseline>
  void run_pair(Ours&& ours, Baseline&& baseline) {
    bool ours_first = true;
    for (auto _ : state_) {
      if (ours_first) {
        ours_.push_back(time(ours));
        base_.push_back(time(baseline));
      } else {
        base_.push_back(time(baseline));
        ours_.push_back(time(ours));
      }
      ours_first = !ours_first;
    }
  }

  // Like run_pair, with `setup` run untimed before each iteration's pair
  // (and again between its two sides, so that each starts from the same
  // state).
  template <class Setup, class Ours, class Baseline>
  void run_pair_prepared(Setup&& setup, Ours&& ours, Baseline&& baseline) {
    bool ours_first = true;
    for (auto _ : state_) {
      setup();
      if (ours_first) {
        ours_.push_back(time(ours));
        setup();
        base_.push_back(time(baseline));
      } else {
        base_.push_back(time(baseline));
        setup();
        ours_.push_back(time(ours));
      }
      ours_first = !ours_first;
    }
  }

  // Sets the medians (and the 90th percentile of ours) as counters.
  void report(double per = 1.0) {
    if (ours_.empty()) return;
    const double p50 = median(ours_) / per;
    state_.counters["p50_us"] = p50;
    std::sort(ours_.begin(), ours_.end());
    state_.counters["p90_us"] = ours_[ours_.size() * 9 / 10] / per;
    if (!base_.empty()) {
      const double base = median(base_) / per;
      state_.counters["base_p50_us"] = base;
      state_.counters["ratio"] = base > 0 ? p50 / base : 0;
    }
  }

 private:
  template <class Op>
  static double time(Op& op) {
    const auto start = std::chrono::steady_clock::now();
    op();
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(stop - start).count();
  }

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  benchmark::State& state_;
  std::vector<double> ours_;
  std::vector<double> base_;
};

}  // namespace kiv::bench
