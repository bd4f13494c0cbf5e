#pragma once
// What one computation may allocate. Before a computation allocates in proportion to an input (paths x dates,
// grid points, schedule periods, a path's recorded operations) it states its need here; a need beyond what the
// process may still use is refused with an error naming the input and the limit, so a large input ends in a
// clear error instead of a failed allocation halfway (or the kernel ending the process).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors.hpp"

namespace marivel::utils::memorybudget {

// The bytes the process may still allocate, and which limit sets them.
struct Limit {
    double bytes = 0.0;
    // "the memory available now", "the address-space limit" or "the control group's memory limit".
    std::string source;
};

// The smallest of: the memory the system has available now (what it can give without swapping, as the kernel
// estimates it: free memory and the caches it can drop), the address-space limit less what the process has
// mapped, and the memory limit of the process's control group and of each group above it less what the group
// uses; each less a headroom (a tenth of it, at least 64 MiB) for everything else the process does meanwhile.
// Where the system does not report what is available, its free pages serve. Reads the system each call: for
// checks before a large computation, not for hot paths.
Limit available();

namespace detail {
// The least room under the memory limits of the process's control groups and their ancestors, found from the
// texts of /proc/self/cgroup and /proc/self/mountinfo (both hierarchies: v2's memory.max / memory.current and
// v1's memory.limit_in_bytes / memory.usage_in_bytes, the inactive file cache counted as free); none without a
// limit. `root` is put before every mount point read (a test's directory tree; empty for the system).
std::optional<double> control_group_room(std::string_view cgroups, std::string_view mountinfo,
                                         const std::string& root = {});
}  // namespace detail

// Each limit on what the process may still allocate, with its room (the headroom taken off as available() takes
// it); never empty ("no known limit" where none is known).
std::vector<Limit> limits();

// Needs below this are never checked (and read nothing): every ordinary valuation stays off the system.
inline constexpr double kUncheckedBytes = 64.0 * 1024 * 1024;

// Refuses `need_bytes` beyond `available()`: invalid_value "<what> needs about X GiB, more than the Y GiB this
// process may use (<source>)". `what` names the input, such as "n_paths 4000000 over 121 dates".
Status check(double need_bytes, std::string_view what);

// A need as each limit counts it. `resident`: the memory the computation fills, which the memory available now and
// a control group's limit count. `mapped`: the address space it maps, which an address-space limit counts, and
// which can pass what it fills (storage that doubles as it grows maps up to twice what it fills).
struct Need {
    double resident = 0.0;
    double mapped = 0.0;
    double larger() const { return resident > mapped ? resident : mapped; }
};

// check(double, what) with each limit held against the figure it counts: under an address-space limit the mapped
// need, under the others the resident one; the refusal names the figure and the limit that refuses it. Kept for
// testing as the resident need (and the mapped one beside it, testing::kept_mapped_needs); a cover or a cap is
// held against the larger.
Status check(const Need& need, std::string_view what);

// The work of `workers` threads at most, each holding `per_worker` bytes, beside `shared` bytes the run holds
// whichever thread values it. A thread started for the work also maps `per_thread` bytes that only an
// address-space limit counts (its stack, its allocator's reserve); `started_threads` workers have their threads
// already. Gives the most workers that fit under every limit, at least one;
// refuses when not even one does: invalid_value "<what> needs about X, more than the Y this process may use
// (<source>): <shared> for the run and <per worker> for each of its N workers, at least <one worker's> with one".
// The need stated (to the testing hook as well) is that of the workers asked for.
Result<std::size_t> workers_that_fit(double shared, double per_worker, double per_thread, std::size_t workers,
                                     std::size_t started_threads, std::string_view what);

// What a thread's own set-up maps: `stack` bytes and, unless the allocator is held to one arena, the arena it may
// reserve for itself.
double thread_set_up_bytes(double stack);

// Hands the memory the allocator holds free (in every thread's arena) back to the system: after a computation
// that failed, so that what it freed is room for the next.
void return_freed_memory();

// While alive, a need up to `bytes` stated on this thread passes without reading the system (kept for testing all
// the same): a computation that checked its whole need before its first part states each part's again as it comes,
// when what an earlier part freed may still be mapped to the process and so counts as used.
class Covered {
public:
    explicit Covered(double bytes);
    ~Covered();
    Covered(const Covered&) = delete;
    Covered& operator=(const Covered&) = delete;

private:
    double previous_;
};

// While alive, a need above `bytes` stated on this thread is refused at once, without reading the system and
// without being kept for testing: a search that tries configurations in turn passes over those beyond a fixed
// allowance, so what it finds is the same on every machine and it never asks for much memory.
class Capped {
public:
    explicit Capped(double bytes);
    ~Capped();
    Capped(const Capped&) = delete;
    Capped& operator=(const Capped&) = delete;

private:
    double previous_;
};

// "1.5 GiB", "300 MiB": a byte count as the messages print it.
std::string describe_bytes(double bytes);

// The error for an allocation that failed although its need was checked (or could not be stated beforehand):
// invalid_value naming what was being built, never an unexpected error.
MVError allocation_failed(std::string_view what);

namespace testing {
// While on, each need stated to check() is kept with what it names, checked or not (a need under kUncheckedBytes
// too): how a test reads a computation's estimate beside what it then holds. Off unless a test turns it on.
void keep_needs(bool on);
// The needs kept since keep_needs(true), in the order stated; the list is emptied.
std::vector<std::pair<std::string, double>> kept_needs();
// The address space each of those needs maps (a need stated as one figure maps that figure), in the same order;
// its own list, emptied on reading.
std::vector<std::pair<std::string, double>> kept_mapped_needs();
}  // namespace testing

}  // namespace marivel::utils::memorybudget
