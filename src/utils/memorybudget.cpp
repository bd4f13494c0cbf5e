#include "utils/memorybudget.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/format.hpp"
#include "utils/heaprelease.hpp"

namespace marivel::utils::memorybudget {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

// The whole of a small system file; none when it cannot be read.
std::optional<std::string> read_text(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return std::nullopt;
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
    return out;
}

// An unsigned number at the start of `text`; none when there is none (as for "max").
std::optional<double> leading_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    double v = 0.0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10.0 + (text[i] - '0');
    return v;
}

std::optional<double> file_number(const std::string& path) {
    const auto text = read_text(path);
    return text ? leading_number(*text) : std::nullopt;
}

// The lines of a text, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t at = text.find(by);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

// The number behind `key` in a "key value" or "key: value" listing (/proc/meminfo, memory.stat).
std::optional<double> listed(std::string_view text, std::string_view key) {
    for (std::string_view line : lines_of(text)) {
        if (line.size() <= key.size() || line.substr(0, key.size()) != key) continue;
        const char after = line[key.size()];
        if (after != ' ' && after != ':' && after != '\t') continue;
        line.remove_prefix(key.size() + 1);
        return leading_number(line);
    }
    return std::nullopt;
}

// The bytes this process maps.
double own_mapped() {
    const auto text = read_text("/proc/self/statm");
    const long page = sysconf(_SC_PAGE_SIZE);
    if (!text || page <= 0) return 0.0;
    return leading_number(*text).value_or(0.0) * static_cast<double>(page);
}

// A limit at or near the largest value a group file holds is no limit.
constexpr double kNoLimit = 0x7000000000000000ULL;

// The room under one group directory's limit, its inactive file cache counted as free (the kernel drops it
// before it refuses memory); none without a limit there.
std::optional<double> group_room(const std::string& dir, bool v2) {
    const auto limit = file_number(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    if (!limit || *limit >= kNoLimit) return std::nullopt;
    const double used = file_number(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes")).value_or(0.0);
    double cache = 0.0;
    if (const auto stat = read_text(dir + "/memory.stat"))
        cache = listed(*stat, v2 ? "inactive_file" : "total_inactive_file").value_or(0.0);
    return *limit - std::max(used - cache, 0.0);
}

std::atomic<bool> keeping_needs{false};
// testing::scale_checks' factor.
std::atomic<double> check_scale{1.0};
std::mutex kept_mutex;
std::vector<std::pair<std::string, double>> kept, kept_mapped;
// The limits as last read (recent_limits).
std::mutex recent_mutex;

// fork() copies a lock as it is: the forking thread takes both first, so that a child never finds one held by a
// thread it does not have (a worker stating its need as it was forked).
[[maybe_unused]] const bool fork_safe = pthread_atfork(
    [] {
        kept_mutex.lock();
        recent_mutex.lock();
    },
    [] {
        recent_mutex.unlock();
        kept_mutex.unlock();
    },
    [] {
        recent_mutex.unlock();
        kept_mutex.unlock();
    }) == 0;

double headroom(double room) { return std::max(64.0 * kMiB, room / 10.0); }
double with_headroom(double room) { return room - headroom(room); }

// Keeps the largest need stated on this thread in the call (stated_need()).
void note_stated(double bytes);

}  // namespace

namespace detail {

std::optional<double> control_group_room(std::string_view cgroups, std::string_view mountinfo,
                                         const std::string& root) {
    // The process's group in each hierarchy that can hold a memory limit: v2's single one, v1's memory one.
    std::optional<std::string_view> v2_path, v1_path;
    for (std::string_view line : lines_of(cgroups)) {
        const auto fields = split(line, ':');
        if (fields.size() < 3) continue;
        const std::size_t path_at = fields[0].size() + fields[1].size() + 2;
        const std::string_view path = line.substr(path_at);
        if (fields[0] == "0" && fields[1].empty()) v2_path = path;
        for (std::string_view c : split(fields[1], ','))
            if (c == "memory") v1_path = path;
    }
    std::optional<double> least;
    for (std::string_view line : lines_of(mountinfo)) {
        // "id parent major:minor root mount-point options [optional fields] - type source super-options"
        const auto fields = split(line, ' ');
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 3 >= fields.size()) continue;
        const std::string_view type = fields[dash + 1];
        bool v2 = false;
        if (type == "cgroup2") {
            v2 = true;
        } else if (type == "cgroup") {
            bool memory = false;
            for (std::string_view o : split(fields[dash + 3], ',')) memory = memory || o == "memory";
            if (!memory) continue;
        } else {
            continue;
        }
        const std::optional<std::string_view> path = v2 ? v2_path : v1_path;
        if (!path) continue;
        // The group's directory under the mount: its path less the part of the hierarchy the mount starts at
        // (a group outside what the mount shows, as from another namespace, is looked for from the mount).
        const std::string_view mount_root = fields[3];
        std::string_view inside = *path;
        if (mount_root != "/") {
            const bool below = inside.substr(0, mount_root.size()) == mount_root &&
                               (inside.size() == mount_root.size() || inside[mount_root.size()] == '/');
            inside = below ? inside.substr(mount_root.size()) : std::string_view{};
        }
        const std::string top = root + std::string(fields[4]);
        std::string dir = top + std::string(inside);
        while (dir.size() > top.size() && dir.back() == '/') dir.pop_back();
        // The group and each group above it, to the mount's top: any of their limits holds.
        for (;;) {
            if (const auto room = group_room(dir, v2)) least = least ? std::min(*least, *room) : *room;
            if (dir.size() <= top.size()) break;
            dir.resize(std::max(dir.rfind('/'), top.size()));
        }
    }
    return least;
}

}  // namespace detail

namespace {

#if defined(__GLIBC__)
// The bytes the main arena holds free (its binned chunks and its top, the small fast-bin ones left out), as the
// allocator's own report lists them: mapped already, and reused before the arena maps more.
double main_arena_free() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    if (!f) return 0.0;
    const bool read = malloc_info(0, f) == 0;
    std::fclose(f);
    double out = 0.0;
    // The main arena is listed first, as heap 0; its free chunks besides the fast ones total under "rest".
    const char* heap = read && text ? std::strstr(text, "<heap nr=\"0\">") : nullptr;
    const char* next = heap ? std::strstr(heap + 1, "<heap nr=") : nullptr;
    const char* rest = heap ? std::strstr(heap, "<total type=\"rest\"") : nullptr;
    const char* bytes = rest && (!next || rest < next) ? std::strstr(rest, "size=\"") : nullptr;
    if (bytes) out = std::strtod(bytes + 6, nullptr);
    std::free(text);
    return out;
}

// Whether this thread allocates from the main arena: the allocator marks a chunk of any other arena, and one
// mapped on its own, in the size word before it.
bool allocates_from_main_arena() {
    // Larger than the sizes a thread keeps in a cache of its own, smaller than a mapping of its own: it comes from
    // the thread's arena.
    void* block = std::malloc(4096);
    if (!block) return false;
    std::size_t size_word = 0;
    std::memcpy(&size_word, static_cast<const char*>(block) - sizeof size_word, sizeof size_word);
    std::free(block);
    constexpr std::size_t kMapped = 0x2, kOtherArena = 0x4;
    return (size_word & (kMapped | kOtherArena)) == 0;
}
#endif

// What the allocator holds free that work on this thread reuses before mapping more: room under an
// address-space limit, which counts it as mapped (a computation that freed its memory leaves it so, below a
// block still in use at the top of the heap).
double reusable_here() {
#if defined(__GLIBC__)
    if (allocates_from_main_arena()) return main_arena_free();
#endif
    return 0.0;
}

// The room under the address-space limit before headroom, `reusable()` bytes counted as room (asked only under
// such a limit); none without one.
template <class Reusable>
std::optional<double> address_space_room(const Reusable& reusable) {
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<double>(as.rlim_cur) - own_mapped() + reusable();
}

// limits(), with `reusable` bytes the work reuses counted as room under an address-space limit.
std::vector<Limit> limits_with(double reusable) {
    std::vector<Limit> out;
    const auto consider = [&](double room, const char* source) {
        out.push_back({std::max(with_headroom(room), 0.0), source, room});
    };
    const auto meminfo = read_text("/proc/meminfo");
    if (const auto now = meminfo ? listed(*meminfo, "MemAvailable") : std::nullopt) {
        consider(*now * 1024.0, "the memory available now");
    } else {
        const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && page > 0)
            consider(static_cast<double>(pages) * static_cast<double>(page), "the memory available now");
    }
    if (const auto room = address_space_room([&] { return reusable; })) consider(*room, "the address-space limit");
    const auto cgroups = read_text("/proc/self/cgroup");
    const auto mounts = read_text("/proc/self/mountinfo");
    // Without the mount table, the usual places: v2 at /sys/fs/cgroup, v1's memory hierarchy below it.
    const std::string usual = "0 0 0:0 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
                              "0 0 0:0 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
    if (const auto room = detail::control_group_room(cgroups ? *cgroups : "0::/\n1:memory:/\n",
                                                     mounts ? *mounts : usual))
        consider(*room, "the control group's memory limit");
    if (out.empty())
        out.push_back({std::numeric_limits<double>::max(), "no known limit", std::numeric_limits<double>::max()});
    return out;
}

}  // namespace

std::vector<Limit> limits() { return limits_with(reusable_here()); }

namespace {

// The least room of the limits other than the address-space one in the last full reading, and when it was made
// (steady-clock nanoseconds; 0 before the first): what passes_at_once() holds a small need against.
std::atomic<double> recent_other_room{0.0};
std::atomic<std::int64_t> recent_read_at{0};
constexpr std::int64_t kRecentFor = 100'000'000;

std::int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// limits() for a small need, stated on every valuation: the address-space limit's room read now (a few words of
// /proc/self/statm; every mapping changes it), the others (the memory available now, a control group's, whose
// reading costs a tenth of a millisecond) as read at most 100 ms ago, well within the headroom they keep.
std::vector<Limit> recent_limits() {
    std::mutex& mutex = recent_mutex;
    static std::vector<Limit> read;
    static std::chrono::steady_clock::time_point read_at;
    const auto now = std::chrono::steady_clock::now();
    std::vector<Limit> out;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!read.empty() && now - read_at < std::chrono::milliseconds(100)) out = read;
    }
    if (out.empty()) {
        out = limits();
        double others = std::numeric_limits<double>::max();
        for (const Limit& l : out)
            if (l.source != "the address-space limit") others = std::min(others, l.bytes);
        const std::lock_guard<std::mutex> lock(mutex);
        read = out;
        read_at = now;
        recent_other_room.store(others, std::memory_order_relaxed);
        recent_read_at.store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
            std::memory_order_release);
        return out;
    }
    std::vector<Limit> fresh;
    for (Limit& l : out)
        if (l.source != "the address-space limit" && l.source != "no known limit") fresh.push_back(std::move(l));
    if (const auto room = address_space_room(reusable_here))
        fresh.insert(fresh.begin() + (fresh.empty() || fresh.front().source != "the memory available now" ? 0 : 1),
                     Limit{std::max(with_headroom(*room), 0.0), "the address-space limit", *room});
    if (fresh.empty())
        fresh.push_back({std::numeric_limits<double>::max(), "no known limit", std::numeric_limits<double>::max()});
    return fresh;
}

// The bytes this process maps, read from a descriptor kept open (opening the file costs several times the read);
// none when it cannot be read. A child process made by fork opens its own. No lock: a child forked while another
// thread held one would wait for ever.
std::optional<double> own_mapped_quickly() {
    // The process the descriptor was opened in, above the descriptor.
    static std::atomic<std::uint64_t> kept{0};
    const auto self = static_cast<std::uint64_t>(static_cast<std::uint32_t>(getpid()));
    std::uint64_t held = kept.load(std::memory_order_acquire);
    if (held >> 32 != self) {
        const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        const std::uint64_t mine = self << 32 | static_cast<std::uint32_t>(fd);
        if (kept.compare_exchange_strong(held, mine, std::memory_order_acq_rel)) {
            // The parent's descriptor, copied into this process: this process's to close.
            if (held != 0) close(static_cast<int>(static_cast<std::uint32_t>(held)));
            held = mine;
        } else {
            close(fd);
            if (held >> 32 != self) return std::nullopt;
        }
    }
    const long page = sysconf(_SC_PAGE_SIZE);
    char text[128];
    const ssize_t n = pread(static_cast<int>(static_cast<std::uint32_t>(held)), text, sizeof text - 1, 0);
    if (n <= 0 || page <= 0) return std::nullopt;
    const auto pages = leading_number(std::string_view(text, static_cast<std::size_t>(n)));
    if (!pages) return std::nullopt;
    return *pages * static_cast<double>(page);
}

}  // namespace

double room_for(const Limit& limit, double need) {
    // At or past the usual headroom (and for a need that is no number) the room is limit.bytes exactly.
    if (!(need < headroom(limit.room))) return limit.bytes;
    return std::max(limit.room - std::max(need, 0.0), 0.0);
}

Limit available() {
    const auto all = limits();
    Limit best = all.front();
    for (const Limit& l : all)
        if (l.bytes < best.bytes) best = l;
    return best;
}

double thread_set_up_bytes(double stack) {
    // As threads_to_start() counts it: an arena an ended thread left, or the allocator held to the arenas it has,
    // maps nothing new (a second read of a large input found 64 MiB less room than the first for an arena that
    // the first read's thread had left free).
    return threads_to_start(stack).address_space(1);
}

namespace {

// The most workers of `workers` whose need fits under every limit, at least one, or the refusal naming the
// shares. need(w, address_space) is the need of w workers under a limit that counts address space or not; a
// worker's share is shown as that limit counts it, and `per_thread` as what a thread to start maps, when one does.
template <class Need>
Result<std::size_t> fit_workers(double shared, double per_worker, double per_worker_mapped, double per_thread,
                                std::size_t workers, std::string_view what, const Need& need_of) {
    // Freed memory first goes back, so that the resident limits count what is in use; the workers allocate on
    // arenas of their own, so what this thread's arena holds free is no room for them.
    return_freed_memory();
    const auto all = limits_with(0.0);
    {
        bool address_space = false;
        for (const Limit& l : all) address_space = address_space || l.source == "the address-space limit";
        note_stated(need_of(workers, address_space));
    }
    if (keeping_needs.load(std::memory_order_relaxed)) {
        // The need as the limits in force count it: the address space when one of them is on it.
        bool address_space = false;
        for (const Limit& l : all) address_space = address_space || l.source == "the address-space limit";
        const std::lock_guard<std::mutex> lock(kept_mutex);
        kept.emplace_back(std::string(what), need_of(workers, address_space));
        kept_mapped.emplace_back(std::string(what), need_of(workers, true));
    }
    if (std::isnan(shared) || std::isnan(per_worker))
        return MVError::invalid_value(format("{} has no computable memory need", what));
    const double scale = check_scale.load(std::memory_order_relaxed);
    const auto fits = [&](std::size_t w, const Limit& l) {
        const double need = need_of(w, l.source == "the address-space limit");
        return need * scale <= room_for(l, need);
    };
    const auto room_for_one = [&](const Limit& l) {
        return room_for(l, need_of(1, l.source == "the address-space limit"));
    };
    std::size_t fit = workers;
    for (const Limit& l : all)
        while (fit > 0 && !fits(fit, l)) --fit;
    if (fit >= 1) return fit;
    // Of the limits that one worker does not fit under, the one with the least room.
    const Limit* tightest = nullptr;
    for (const Limit& l : all)
        if (!fits(1, l) && (!tightest || room_for_one(l) < room_for_one(*tightest))) tightest = &l;
    const bool address_space = tightest->source == "the address-space limit";
    return MVError::invalid_value(format(
        "{} needs about {}, more than the {} this process may use ({}): {} for the run and {} for each of its {} {}{}, "
        "at least {} with one",
        what, describe_bytes(need_of(workers, address_space)), describe_bytes(room_for_one(*tightest)), tightest->source,
        describe_bytes(shared), describe_bytes(address_space ? per_worker_mapped : per_worker), workers,
        workers == 1 ? "worker" : "workers",
        address_space && per_thread > 0.0 ? format(" (and {} a thread to start)", describe_bytes(per_thread))
                                           : std::string(),
        describe_bytes(need_of(1, address_space))));
}

}  // namespace

Result<std::size_t> workers_that_fit(double shared, double per_worker, double per_thread, std::size_t workers,
                                     std::size_t started_threads, std::string_view what) {
    workers = std::max<std::size_t>(workers, 1);
    // Threads started for earlier work are mapped already: only threads beyond them map their set-up anew.
    const auto started = static_cast<double>(started_threads);
    const auto set_up = [&](double w) { return std::max(w - started, 0.0) * per_thread; };
    const auto need_of = [&](std::size_t w, bool address_space) {
        const double n = static_cast<double>(w);
        return shared + n * per_worker + (address_space ? set_up(n) : 0.0);
    };
    return fit_workers(shared, per_worker, per_worker, set_up(static_cast<double>(workers)) > 0.0 ? per_thread : 0.0,
                       workers, what, need_of);
}

std::size_t ThreadSetUp::new_arenas(std::size_t threads) const {
    return std::min(threads > arenas_free ? threads - arenas_free : 0, arenas_left);
}

double ThreadSetUp::address_space(std::size_t threads) const {
    const std::size_t made = new_arenas(threads);
    return static_cast<double>(threads) * stack + (made ? static_cast<double>(made + 1) * arena : 0.0);
}

Result<std::size_t> workers_that_fit(double shared, double per_worker, double per_worker_mapped,
                                     const ThreadSetUp& threads, std::size_t workers, std::string_view what) {
    workers = std::max<std::size_t>(workers, 1);
    per_worker_mapped = std::max(per_worker_mapped, per_worker);
    const auto need_of = [&](std::size_t w, bool address_space) {
        const double n = static_cast<double>(w);
        return shared + n * ((address_space ? per_worker_mapped : per_worker) + threads.own_data) +
               (address_space ? threads.address_space(w) : 0.0);
    };
    const double per_thread = threads.stack + (threads.new_arenas(workers) ? threads.arena : 0.0);
    return fit_workers(shared, per_worker + threads.own_data, per_worker_mapped + threads.own_data, per_thread, workers,
                       what, need_of);
}

namespace {

int add_thread_local_bytes(dl_phdr_info* info, std::size_t, void* total) {
    for (int k = 0; k < info->dlpi_phnum; ++k)
        if (info->dlpi_phdr[k].p_type == PT_TLS) *static_cast<double*>(total) += info->dlpi_phdr[k].p_memsz;
    return 0;
}

}  // namespace

double thread_local_bytes() {
    double total = 0.0;
    dl_iterate_phdr(&add_thread_local_bytes, &total);
    return total;
}

namespace {

#if defined(__GLIBC__)
// The threads the process has now.
std::size_t live_threads() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return std::max<std::size_t>(n, 1);
}

// The allocator's arenas, as its own report lists them (one heap entry each).
std::size_t allocator_arenas() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    if (!f) return 0;
    const bool read = malloc_info(0, f) == 0;
    std::fclose(f);
    std::size_t n = 0;
    if (read && text)
        for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
    std::free(text);
    return n;
}

// The number the allocator is given by the environment setting `env` (MALLOC_ARENA_MAX, say) or the tunable
// `tunable` in GLIBC_TUNABLES (glibc.malloc.arena_max), the tunable winning as the C library reads them; none when
// neither sets it.
std::optional<long> allocator_setting(const char* env, const char* tunable) {
    std::optional<long> out;
    if (const char* v = std::getenv(env); v && *v) out = std::strtol(v, nullptr, 10);
    if (const char* t = std::getenv("GLIBC_TUNABLES")) {
        const std::string_view all(t);
        const std::string key = std::string(tunable) + "=";
        for (std::size_t at = all.find(key); at != std::string_view::npos; at = all.find(key, at + 1))
            if (at == 0 || all[at - 1] == ':') out = std::strtol(t + at + key.size(), nullptr, 10);
    }
    return out;
}
#endif

}  // namespace

ThreadSetUp threads_to_start(double stack) {
    ThreadSetUp t;
    const long page = sysconf(_SC_PAGE_SIZE);
    t.stack = stack + static_cast<double>(std::max(page, 4096L));
    // The thread's descriptor, its allocator's cache and the vectors that point at its modules' data: some
    // kilobytes, allowed generously.
    t.own_data = thread_local_bytes() + 64.0 * 1024;
#if defined(__GLIBC__)
    // glibc gives each thread an arena of its own, up to eight per core, reserving 64 MiB of address space for
    // each that no thread gives back; an ended thread's arena waits for the next thread.
    t.arena = 64.0 * kMiB;
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return t;  // only that limit counts arenas
    const std::size_t arenas = allocator_arenas();
    const std::size_t threads = live_threads();
    // Each live thread holds at most one; the others are free.
    t.arenas_free = arenas > threads ? arenas - threads : 0;
    const auto most = allocator_setting("MALLOC_ARENA_MAX", "glibc.malloc.arena_max");
    const bool tested = allocator_setting("MALLOC_ARENA_TEST", "glibc.malloc.arena_test").has_value();
    // Until more than eight arenas are made glibc has fixed no bound of its own, and takes one set now as its
    // bound for good: then no thread makes another.
    constexpr std::size_t kBoundFixedPast = sizeof(long) == 4 ? 2 : 8;
    if (most && *most > 0) {
        t.arenas_left = static_cast<std::size_t>(*most) > arenas ? static_cast<std::size_t>(*most) - arenas : 0;
    } else if (!most && !tested && arenas >= 1 && arenas <= kBoundFixedPast &&
               mallopt(M_ARENA_MAX, static_cast<int>(arenas)) == 1) {
        t.arenas_left = 0;
    } else {
        const long cores = std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L);
        const std::size_t bound = (sizeof(long) == 4 ? 2 : 8) * static_cast<std::size_t>(cores);
        t.arenas_left = bound > arenas ? bound - arenas : 0;
    }
#endif
    return t;
}

void return_freed_memory() { heaprelease::give_back(); }

std::string describe_bytes(double bytes) {
    if (bytes >= kGiB) return format("{} GiB", fmt::display(std::round(bytes / kGiB * 10.0) / 10.0));
    return format("{} MiB", fmt::display(std::ceil(bytes / kMiB)));
}

double heap_block(double bytes) { return std::max(32.0, std::ceil((bytes + 8.0) / 16.0) * 16.0); }

namespace {
thread_local double covered_bytes = 0.0;
thread_local double capped_bytes = std::numeric_limits<double>::infinity();
thread_local double stated_bytes = 0.0;
// The largest need stated on this thread since the call began, and the need a starting thread handed over.
thread_local double call_bytes = 0.0;
thread_local double inherited_bytes = 0.0;

void note_stated(double bytes) {
    if (bytes > call_bytes) call_bytes = bytes;
}
}  // namespace

namespace {

// The reserves held, by thread: looked up without thread-local storage, since the allocator's failure handler runs
// on every thread of the process, some of which never touched this library's (and making it would need memory).
struct ReserveSlot {
    std::atomic<std::uintptr_t> thread{0};
    std::atomic<void*> block{nullptr};
};
constexpr int kReserveSlots = 64;
ReserveSlot reserve_slots[kReserveSlots];
std::new_handler handler_before = nullptr;

std::uintptr_t this_thread() { return static_cast<std::uintptr_t>(pthread_self()); }

void on_failed_allocation() {
    const std::uintptr_t self = this_thread();
    for (ReserveSlot& slot : reserve_slots) {
        if (slot.thread.load(std::memory_order_acquire) != self) continue;
        if (void* block = slot.block.exchange(nullptr, std::memory_order_acq_rel)) {
            std::free(block);
            // Freeing what was built (a destructor, while the failure is in flight) may go on with them; the work
            // itself fails here, its reserve free for the unwinding.
            if (std::uncaught_exceptions() > 0) return;
            throw std::bad_alloc();
        }
        break;
    }
    if (handler_before) {
        handler_before();
        return;
    }
    throw std::bad_alloc();
}

}  // namespace

UnwindReserve::UnwindReserve(double bytes) {
    static const bool installed = [] {
        handler_before = std::set_new_handler(on_failed_allocation);
        return true;
    }();
    (void)installed;
    if (!(bytes > 0.0) || bytes > 1e15) return;
    void* block = std::malloc(static_cast<std::size_t>(bytes));
    if (!block) return;
    const std::uintptr_t self = this_thread();
    for (int k = 0; k < kReserveSlots; ++k) {
        std::uintptr_t free_slot = 0;
        if (reserve_slots[k].thread.compare_exchange_strong(free_slot, self, std::memory_order_acq_rel)) {
            reserve_slots[k].block.store(block, std::memory_order_release);
            slot_ = k;
            return;
        }
    }
    std::free(block);
}

UnwindReserve::~UnwindReserve() {
    if (slot_ < 0) return;
    std::free(reserve_slots[slot_].block.exchange(nullptr, std::memory_order_acq_rel));
    reserve_slots[slot_].thread.store(0, std::memory_order_release);
}

Stated::Stated(double bytes) : previous_(stated_bytes) { stated_bytes = bytes; }

Stated::~Stated() { stated_bytes = previous_; }

Capped::Capped(double bytes) : previous_(capped_bytes) { capped_bytes = std::min(capped_bytes, bytes); }

Capped::~Capped() { capped_bytes = previous_; }

Covered::Covered(double bytes) : previous_(covered_bytes) { covered_bytes = std::max(covered_bytes, bytes); }

Covered::~Covered() { covered_bytes = previous_; }

namespace {

// Each limit held against the figure it counts: an address-space limit the mapped need (of which `thread_mapped`
// is what a thread the work starts maps without using it), the others the resident one.
Status check_need(const Need& need, double thread_mapped, std::string_view what) {
    const double larger = std::isnan(need.resident) || std::isnan(need.mapped) ? std::nan("") : need.larger();
    if (larger > capped_bytes)
        return MVError::invalid_value(format("{} needs about {}, more than the {} a search may take", what,
                                             describe_bytes(larger), describe_bytes(capped_bytes)));
    note_stated(larger);
    if (keeping_needs.load(std::memory_order_relaxed)) {
        const std::lock_guard<std::mutex> lock(kept_mutex);
        kept.emplace_back(std::string(what), need.resident);
        kept_mapped.emplace_back(std::string(what), need.mapped);
    }
    if (std::isnan(larger)) return MVError::invalid_value(format("{} has no computable memory need", what));
    if (larger <= covered_bytes) return {};
    if (passes_at_once(need)) return {};
    const double scale = check_scale.load(std::memory_order_relaxed);
    // Memory freed by earlier work goes back first: the resident limits then count only what is in use (the
    // address-space limit counts what stays mapped of it as room, through limits()). Not for a small need, stated
    // on every valuation: the walk of the heap would cost more than the work, and what it gives back is little.
    const bool small = larger < kUncheckedBytes;
    if (!small) return_freed_memory();
    // Of the limits that refuse the figure they count, the one with the least room (as available() picks).
    std::optional<Limit> refusing;
    double figure = 0.0, thread_part = 0.0, least = 0.0;
    // Whether a limit let the need pass only within the usual headroom (room_for()'s smaller one for a small need).
    bool within_headroom = false;
    const auto hold = [&](const std::vector<Limit>& all) {
        refusing.reset();
        within_headroom = false;
        for (const Limit& l : all) {
            const bool address_space = l.source == "the address-space limit";
            const double counted = address_space ? need.mapped : need.resident;
            const double thread = address_space ? thread_mapped : 0.0;
            const double room = room_for(l, counted);
            const double held = (counted - thread) * scale + thread;
            within_headroom = within_headroom || (held <= room && held > l.bytes);
            if (held <= room || (refusing && least <= room)) continue;
            refusing = l;
            least = room;
            figure = counted;
            thread_part = thread;
        }
    };
    hold(small ? recent_limits() : limits());
    // So near a limit, a reading up to 100 ms old is not enough: others' use since may have taken what is left.
    if (small && !refusing && within_headroom) hold(limits());
    // Nor is room that earlier work freed and the allocator still maps: it goes back before a small need is refused.
    if (small && refusing) {
        return_freed_memory();
        hold(limits());
    }
    if (!refusing) return {};
    return MVError::invalid_value(format("{} needs about {}, more than the {} this process may use ({}){}", what,
                                         describe_bytes(figure), describe_bytes(least), refusing->source,
                                         thread_part > 0.0
                                             ? format("; {} of it is what a thread it starts maps (its stack and "
                                                      "allocator arena)",
                                                      describe_bytes(thread_part))
                                             : std::string()));
}

}  // namespace

bool passes_at_once(const Need& need) {
    const double larger = need.larger();
    // NaN fails every comparison here: such a need goes on to be refused.
    if (!(larger < kUncheckedBytes) || !(need.resident >= 0.0 && need.mapped >= 0.0) || larger > capped_bytes ||
        keeping_needs.load(std::memory_order_relaxed))
        return false;
    if (larger <= covered_bytes) return true;
    if (check_scale.load(std::memory_order_relaxed) != 1.0) return false;
    const std::int64_t read_at = recent_read_at.load(std::memory_order_acquire);
    if (read_at == 0 || steady_now() - read_at >= kRecentFor ||
        need.resident > recent_other_room.load(std::memory_order_relaxed))
        return false;
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0) return false;
    if (as.rlim_cur == RLIM_INFINITY) return true;
    // The room as limits() reads it, less what the allocator holds free: never more than check() finds.
    const auto mapped = own_mapped_quickly();
    return mapped && need.mapped <= std::max(with_headroom(static_cast<double>(as.rlim_cur) - *mapped), 0.0);
}

namespace detail {
bool passes_at_once_stated(double need_bytes) {
    note_stated(need_bytes);
    return passes_at_once(need_bytes);
}
}  // namespace detail

Status check(double need_bytes, std::string_view what) { return check(Need{need_bytes, need_bytes}, what); }

Status check(double need_bytes, double mapped_only_bytes, std::string_view what) {
    return check_need(Need{need_bytes, need_bytes + mapped_only_bytes}, mapped_only_bytes, what);
}

Status check(const Need& need, std::string_view what) { return check_need(need, 0.0, what); }

double stated_need() {
    if (stated_bytes > 0.0) return stated_bytes;
    if (call_bytes > 0.0) return call_bytes;
    return inherited_bytes;
}

void begin_call(double first_need) { call_bytes = first_need > 0.0 ? first_need : 0.0; }

void state_for_call(double bytes) { note_stated(bytes); }

Inherited::Inherited(double bytes) : previous_(inherited_bytes) { inherited_bytes = bytes; }

Inherited::~Inherited() { inherited_bytes = previous_; }

namespace {

// Reads a small file into `buffer` without allocating, NUL-terminated: the bytes read, 0 when it cannot be read.
std::size_t read_in_place(const char* path, char* buffer, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t got = 0;
    while (got + 1 < size) {
        const ssize_t n = ::read(fd, buffer + got, size - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buffer[got] = '\0';
    return got;
}

// The room as available() names it, read without allocating, for when reading the limits ran out of memory too:
// under an address-space limit what it leaves beside what the process maps, else the memory available now (a
// control group is not read). No source when neither can be read.
std::pair<double, const char*> room_read_in_place() {
    char text[4096];
    rlimit as{};
    const long page = sysconf(_SC_PAGE_SIZE);
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY && page > 0 &&
        read_in_place("/proc/self/statm", text, sizeof text) > 0) {
        const double mapped = std::strtod(text, nullptr) * static_cast<double>(page);
        return {std::max(with_headroom(static_cast<double>(as.rlim_cur) - mapped), 0.0), "the address-space limit"};
    }
    if (read_in_place("/proc/meminfo", text, sizeof text) > 0)
        if (const char* at = std::strstr(text, "MemAvailable:"))
            return {std::max(with_headroom(std::strtod(at + 13, nullptr) * 1024.0), 0.0), "the memory available now"};
    return {0.0, nullptr};
}

}  // namespace

MVError allocation_failed(std::string_view what) { return allocation_failed(what, stated_need()); }

MVError allocation_failed(std::string_view what, double need) {
    std::string text = format("{}: out of memory (the process could not allocate what it needs)", what);
    // What is free is read after the failed work has let its memory go; reading it may fail as well.
    try {
        const Limit now = available();
        if (need > 0.0)
            text += format(": it needs about {}, and this process may use {} now ({})", describe_bytes(need),
                           describe_bytes(now.bytes), now.source);
        else
            text += format(": it needs more than the {} this process may use now ({})", describe_bytes(now.bytes),
                           now.source);
    } catch (const std::bad_alloc&) {
        // Reading every limit takes memory of its own; the room is read again without allocating.
        const auto [room, source] = room_read_in_place();
        if (source && need > 0.0)
            text += format(": it needs about {}, and this process may use {} now ({})", describe_bytes(need),
                           describe_bytes(room), source);
        else if (source)
            text += format(": it needs more than the {} this process may use now ({})", describe_bytes(room), source);
        else if (need > 0.0)
            text += format(": it needs about {}", describe_bytes(need));
    }
    return MVError::invalid_value(text);
}

namespace testing {

std::pair<double, const char*> room_read_without_allocating() { return room_read_in_place(); }

void keep_needs(bool on) {
    const std::lock_guard<std::mutex> lock(kept_mutex);
    kept.clear();
    kept_mapped.clear();
    keeping_needs.store(on, std::memory_order_relaxed);
}

std::vector<std::pair<std::string, double>> kept_needs() {
    const std::lock_guard<std::mutex> lock(kept_mutex);
    return std::exchange(kept, {});
}

void scale_checks(double factor) { check_scale.store(factor, std::memory_order_relaxed); }

std::vector<std::pair<std::string, double>> kept_mapped_needs() {
    const std::lock_guard<std::mutex> lock(kept_mutex);
    return std::exchange(kept_mapped, {});
}

}  // namespace testing

}  // namespace marivel::utils::memorybudget
