#pragma once
// Timing for the benchmarks: the best of several runs (the machine may be shared), each figure printed beside
// its aim, and the load the figures were taken under.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace marivel::bench {

// The shortest of `runs` timings of f, in seconds.
template <class F>
double best_seconds(F&& f, int runs) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// One line per measure: the figure beside its aim, and whether it is met.
inline void print_aim(const char* what, double figure, double aim, const char* unit) {
    std::printf("%-52s %10.3f %-6s aim <= %g %s: %s\n", what, figure, unit, aim, unit,
                figure <= aim ? "met" : "NOT MET");
}

// The machine is shared: every report states the load it ran under.
inline void print_load() {
    double l[3];
    if (getloadavg(l, 3) == 3) std::printf("load average %.1f %.1f %.1f\n", l[0], l[1], l[2]);
}

}  // namespace marivel::bench
