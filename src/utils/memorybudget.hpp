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
    // The room before the headroom is taken off (what room_for() takes a smaller need's headroom from).
    double room = 0.0;
};

// The bytes a need of `need` bytes may take under `limit`: its room less a headroom for everything else the process
// does meanwhile, the usual one (limit.bytes: a tenth of the room, at least 64 MiB) or as much again as the need
// where that is less. A small structure (a schedule, a time grid, a matrix of a few pillars) is then refused
// where it passes half the room, not wherever less than 64 MiB is left; a need of 64 MiB and more meets the usual
// headroom, and so does any need where the room is large (it passes under either).
double room_for(const Limit& limit, double need);

// The smallest of: the memory the system has available now (what it can give without swapping, as the kernel
// estimates it: free memory and the caches it can drop), the address-space limit less what the process has
// mapped (what the allocator holds free in the arena this thread allocates from counted as room: work reuses it
// before it maps more), and the memory limit of the process's control group and of each group above it less what the group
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

// A need of any size stated to check() or workers_that_fit() is checked (a zero need reads nothing); from this
// size on, memory freed earlier goes back to the system before the limits are read. A smaller need, stated on every
// small input (a store, a lattice, a path's growth, a schedule, a time grid, a curve's matrices), passes
// at once where it fits (passes_at_once, check_lazily).
inline constexpr double kUncheckedBytes = 64.0 * 1024 * 1024;

// Refuses `need_bytes` beyond `available()`: invalid_value "<what> needs about X GiB, more than the Y GiB this
// process may use (<source>)", naming the limit with the least room of those that refuse it. `what` names the
// input, such as "n_paths 4000000 over 121 dates".
Status check(double need_bytes, std::string_view what);

// A need as each limit counts it. `resident`: the memory the computation fills, which the memory available now and
// a control group's limit count. `mapped`: the address space it maps, which an address-space limit counts, and
// which can pass what it fills (storage that doubles as it grows maps up to twice what it fills).
struct Need {
    double resident = 0.0;
    double mapped = 0.0;
    double larger() const { return resident > mapped ? resident : mapped; }
};

// Whether a need below kUncheckedBytes fits without more ado: under an address-space limit in the room it leaves
// now (the limit less what the process maps, read at every call; what the allocator holds free is not counted
// here), under the other limits in their room as read at most 100 ms before (as check() reads them for a small
// need), and neither a search's cap, a test's scaling nor the keeping of needs for testing applies. A need that
// does not pass goes to check(), which reads what it must and names it; no need passes here that check() refuses
// but for what the memory available or a control group gave elsewhere within those 100 ms, which their headroom
// holds. Some tenths of a microsecond without an address-space limit, about a microsecond under one.
bool passes_at_once(const Need& need);
inline bool passes_at_once(double need_bytes) { return passes_at_once(Need{need_bytes, need_bytes}); }

// check(need_bytes, describe()), the text made only when the need does not pass at once: for a need stated on every
// small input, whose text would cost more than its check.
namespace detail {
// passes_at_once(), the need first stated for the call (stated_need()) as check() states it: an allocation that
// fails while the text is made names it.
bool passes_at_once_stated(double need_bytes);
}  // namespace detail

template <class Describe>
Status check_lazily(double need_bytes, const Describe& describe) {
    if (detail::passes_at_once_stated(need_bytes)) return {};
    return check(need_bytes, std::string_view(describe()));
}

// check(double, what) with each limit held against the figure it counts: under an address-space limit the mapped
// need, under the others the resident one; the refusal names the figure and the limit that refuses it. Kept for
// testing as the resident need (and the mapped one beside it, testing::kept_mapped_needs); a cover or a cap is
// held against the larger.
Status check(const Need& need, std::string_view what);

// As check(), with `mapped_only_bytes` more counted against an address-space limit alone: what the work maps
// without using it (a thread's stack and its allocator's reserve), which neither the memory available nor a
// control group counts; a refusal by that limit names that part. Kept for testing as `need_bytes` (and
// `need_bytes + mapped_only_bytes` as the mapped need).
Status check(double need_bytes, double mapped_only_bytes, std::string_view what);

// What an allocator holds beyond the blocks in use while many small ones are made and freed (blocks freed among
// those in use and not yet reused, pools and arenas partly filled), as a share of those blocks.
inline constexpr double kAllocatorSlack = 1.05;

// A block of `bytes` as the C library's allocator hands it out: its header added, rounded up to 16 bytes, at
// least its smallest block.
double heap_block(double bytes);

// The work of `workers` threads at most, each holding `per_worker` bytes, beside `shared` bytes the run holds
// whichever thread values it. A thread started for the work also maps `per_thread` bytes that only an
// address-space limit counts (its stack, its allocator's reserve); `started_threads` workers have their threads
// already. Gives the most workers that fit under every limit, at least one;
// refuses when not even one does: invalid_value "<what> needs about X, more than the Y this process may use
// (<source>): <shared> for the run and <per worker> for each of its N workers, at least <one worker's> with one",
// naming the limit with the least room of those one worker does not fit under.
// The need stated (to the testing hook as well) is that of the workers asked for.
Result<std::size_t> workers_that_fit(double shared, double per_worker, double per_thread, std::size_t workers,
                                     std::size_t started_threads, std::string_view what);

// The bytes of thread-local data of every module loaded: what a new thread allocates, at most, as it first
// reads each module's. Allocates nothing.
double thread_local_bytes();

// What one thread started now maps as it sets itself up: `stack` bytes and the allocator arena it may reserve for
// itself (threads_to_start(stack).address_space(1)).
double thread_set_up_bytes(double stack);

// What each thread started for a computation maps besides its work, known before any is started.
struct ThreadSetUp {
    // Its stack with its guard page, mapped for it: counted against an address-space limit alone (a thread
    // touches few of its pages).
    double stack = 0.0;
    // Its thread-local data, its allocator cache and its descriptor: memory under every limit.
    double own_data = 0.0;
    // The address space an allocator arena of a thread's own reserves for the rest of the process's life (only
    // an address-space limit counts it), and reserves once more while the first new one is made (the
    // allocator aligns it): none for the first `arenas_free` threads, which take arenas that ended threads
    // left, none past `arenas_left` new ones.
    double arena = 0.0;
    std::size_t arenas_free = 0;
    std::size_t arenas_left = static_cast<std::size_t>(-1);

    // Arenas `threads` new threads make.
    std::size_t new_arenas(std::size_t threads) const;
    // The address space `threads` new threads map as they start.
    double address_space(std::size_t threads) const;
};

// What a thread started now, on a stack of `stack` bytes, will map. Under an address-space limit the
// allocator is first held to the arenas it has, where the C library still lets that be set: threads started
// from then on (every later thread of the process) share them instead of each keeping 64 MiB of the limit.
ThreadSetUp threads_to_start(double stack);

// As workers_that_fit above, each worker on a thread to start: `threads` says what one maps as it starts, and
// `per_worker_mapped` (at least `per_worker`) what a worker maps of address space for the `per_worker` bytes it
// uses (storage that grows by doubling maps more than it fills).
Result<std::size_t> workers_that_fit(double shared, double per_worker, double per_worker_mapped,
                                     const ThreadSetUp& threads, std::size_t workers, std::string_view what);

// Hands the memory the allocator holds free (in every thread's arena, and the blocks the calling thread keeps for
// reuse) back to the system: after a computation that failed, or whose threads have ended, so that what it freed
// is room for the next (heaprelease::give_back).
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

// While alive, the need stated for the work this thread does (after its check passed): an allocation that fails
// all the same names it, and what the process may use now, in allocation_failed()'s text.
class Stated {
public:
    explicit Stated(double bytes);
    ~Stated();
    Stated(const Stated&) = delete;
    Stated& operator=(const Stated&) = delete;

private:
    double previous_;
};

// While alive, `bytes` held back for this thread's computation running out of memory: the first allocation that
// fails on the thread gives them back before the failure goes on, so that what it built can still be freed (a JSON
// tree's destructor allocates; failing there would end the process). An allocation failing while an exception is
// in flight is retried with them; any other is refused as it would be. Holds nothing when the bytes cannot be had.
class UnwindReserve {
public:
    explicit UnwindReserve(double bytes);
    ~UnwindReserve();
    UnwindReserve(const UnwindReserve&) = delete;
    UnwindReserve& operator=(const UnwindReserve&) = delete;

private:
    int slot_ = -1;
};

// "1.5 GiB", "300 MiB": a byte count as the messages print it.
std::string describe_bytes(double bytes);

// The error for an allocation that failed although its need was checked (or could not be stated beforehand):
// invalid_value naming what was being built, never an unexpected error: "<what>: out of memory (the process could
// not allocate what it needs): it needs about X, and this process may use Y now (<source>)", X the need of
// stated_need(); where none was stated yet, ": it needs more than the Y this process may use now (<source>)".
MVError allocation_failed(std::string_view what);
// As allocation_failed(what), naming `need`; reads no thread-local data (for a thread that has none made yet).
MVError allocation_failed(std::string_view what, double need);

// The need an allocation failing on this thread now belongs to: that of the innermost Stated scope, else the
// largest stated to check() or workers_that_fit() on this thread since the call began (begin_call), else that of
// the thread that started this one (Inherited); 0 when none is known.
double stated_need();

// Starts the count of the needs stated on this thread for one call from Python (its outermost bound function),
// `first_need` its first (stated as state_for_call() states one).
void begin_call(double first_need = 0.0);

// States `bytes` as a need of the call running on this thread, as check() states its need, without checking it:
// for a need known before the text that names it, or the check, is made (an allocation failing meanwhile names
// it). The larger of the needs stated since begin_call() is named.
void state_for_call(double bytes);

// While alive, the need `bytes` (stated_need() of the thread that started this one) is what an allocation failing
// on this thread names where the work states none of its own: a worker's failure names its run's need.
class Inherited {
public:
    explicit Inherited(double bytes);
    ~Inherited();
    Inherited(const Inherited&) = delete;
    Inherited& operator=(const Inherited&) = delete;

private:
    double previous_;
};

namespace testing {
// While on, each need stated to check() is kept with what it names, checked or not (a need under kUncheckedBytes
// too): how a test reads a computation's estimate beside what it then holds. Off unless a test turns it on.
void keep_needs(bool on);
// The needs kept since keep_needs(true), in the order stated; the list is emptied.
std::vector<std::pair<std::string, double>> kept_needs();
// Needs are held against the room at `factor` times what they state (1 unless a test sets it; kept as stated),
// by check() and workers_that_fit() alike: how a test lets a computation past its check into an allocation that
// fails, or into work it then stops.
void scale_checks(double factor);
// The address space each of those needs maps (a need stated as one figure maps that figure), in the same order;
// its own list, emptied on reading.
std::vector<std::pair<std::string, double>> kept_mapped_needs();
// The room an out-of-memory error names where reading the limits ran out of memory too, read without allocating:
// its bytes and source, or no source where neither the address-space limit nor the memory available can be read.
std::pair<double, const char*> room_read_without_allocating();
}  // namespace testing

}  // namespace marivel::utils::memorybudget
