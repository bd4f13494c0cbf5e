#include "utils/memorybudget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "utils/format.hpp"

namespace marivel::utils::memorybudget {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

// One unsigned number from the start of a small system file; none when absent, unreadable or "max".
std::optional<double> read_number(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return std::nullopt;
    unsigned long long v = 0;
    const int n = std::fscanf(f, "%llu", &v);
    std::fclose(f);
    if (n != 1) return std::nullopt;
    return static_cast<double>(v);
}

// Pages mapped (first field) and resident (second field) by this process.
std::pair<double, double> own_usage() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return {0.0, 0.0};
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (n != 2 || page <= 0) return {0.0, 0.0};
    return {static_cast<double>(size) * static_cast<double>(page), static_cast<double>(resident) * static_cast<double>(page)};
}

std::optional<double> container_room() {
    // cgroup v2 first, then v1; a limit near the largest value is no limit.
    std::optional<double> max = read_number("/sys/fs/cgroup/memory.max");
    std::optional<double> used = read_number("/sys/fs/cgroup/memory.current");
    if (!max) {
        max = read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes");
        used = read_number("/sys/fs/cgroup/memory/memory.usage_in_bytes");
    }
    if (!max || *max >= 0x7000000000000000ULL) return std::nullopt;
    return *max - used.value_or(0.0);
}

double with_headroom(double room) { return room - std::max(64.0 * kMiB, room / 10.0); }

}  // namespace

Limit available() {
    const auto [mapped, resident] = own_usage();
    Limit best{std::numeric_limits<double>::infinity(), {}};
    const auto consider = [&](double room, const char* source) {
        room = with_headroom(room);
        if (room < best.bytes) best = {std::max(room, 0.0), source};
    };
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
        consider(static_cast<double>(as.rlim_cur) - mapped, "the address-space limit");
    if (const auto room = container_room()) consider(*room, "the container's memory limit");
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0)
        consider(static_cast<double>(pages) * static_cast<double>(page) - resident, "the machine's physical memory");
    if (!std::isfinite(best.bytes)) best = {std::numeric_limits<double>::max(), "no known limit"};
    return best;
}

std::string describe_bytes(double bytes) {
    if (bytes >= kGiB) return format("{} GiB", fmt::display(std::round(bytes / kGiB * 10.0) / 10.0));
    return format("{} MiB", fmt::display(std::ceil(bytes / kMiB)));
}

Status check(double need_bytes, std::string_view what) {
    if (!(need_bytes >= kUncheckedBytes)) {
        if (std::isnan(need_bytes)) return MVError::invalid_value(format("{} has no computable memory need", what));
        return {};
    }
    const Limit limit = available();
    if (need_bytes <= limit.bytes) return {};
    return MVError::invalid_value(format("{} needs about {}, more than the {} this process may use ({})", what,
                                         describe_bytes(need_bytes), describe_bytes(limit.bytes), limit.source));
}

MVError allocation_failed(std::string_view what) {
    return MVError::invalid_value(format("{}: out of memory (the process could not allocate what it needs)", what));
}

}  // namespace marivel::utils::memorybudget
