#pragma once
// What one computation may allocate. Before a computation allocates in proportion to an input (paths x dates,
// grid points, schedule periods, a path's recorded operations) it states its need here; a need beyond what the
// process may still use is refused with an error naming the input and the limit, so a large input ends in a
// clear error instead of a failed allocation halfway (or the kernel ending the process).
#include <cstddef>
#include <string>
#include <string_view>

#include "utils/errors.hpp"

namespace marivel::utils::memorybudget {

// The bytes the process may still allocate, and which limit sets them.
struct Limit {
    double bytes = 0.0;
    // "the address-space limit", "the container's memory limit" or "the machine's physical memory".
    std::string source;
};

// The smallest of: the address-space limit less what the process has mapped, the container's (cgroup's)
// memory limit less what it uses, and physical memory less what this process holds resident; each less a
// headroom (a tenth of it, at least 64 MiB) for everything else the process does meanwhile. Reads the system
// each call: for checks before a large computation, not for hot paths.
Limit available();

// Needs below this are never checked (and read nothing): every ordinary valuation stays off the system.
inline constexpr double kUncheckedBytes = 64.0 * 1024 * 1024;

// Refuses `need_bytes` beyond `available()`: invalid_value "<what> needs about X GiB, more than the Y GiB this
// process may use (<source>)". `what` names the input, such as "n_paths 4000000 over 121 dates".
Status check(double need_bytes, std::string_view what);

// "1.5 GiB", "300 MiB": a byte count as the messages print it.
std::string describe_bytes(double bytes);

// The error for an allocation that failed although its need was checked (or could not be stated beforehand):
// invalid_value naming what was being built, never an unexpected error.
MVError allocation_failed(std::string_view what);

}  // namespace marivel::utils::memorybudget
