#pragma once
// Timing for the benchmarks: the best of several runs (the machine may be shared), each figure printed beside
// its aim, and the load the figures were taken under.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace marivel::bench {

// Seconds of CPU time the calling thread has used: unlike the wall clock, it leaves out the time the thread
// waits for a core, which on a machine with more runnable threads than cores grows with the length of a run.
inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The shortest of `runs` timings of f, in seconds, by the wall clock and by the thread's CPU time.
struct Timing {
    double wall = 1e300;
    double cpu = 1e300;
    void keep_best(const Timing& t) {
        wall = std::min(wall, t.wall);
        cpu = std::min(cpu, t.cpu);
    }
};
template <class F>
Timing best_of(F&& f, int runs) {
    Timing best;
    for (int i = 0; i < runs; ++i) {
        const double c0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best.keep_best({wall, thread_cpu_seconds() - c0});
    }
    return best;
}
template <class F>
double best_seconds(F&& f, int runs) {
    return best_of(std::forward<F>(f), runs).wall;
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
