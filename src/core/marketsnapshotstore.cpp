#include "core/marketsnapshotstore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <optional>
#include <utility>
#include <cstring>
#include <new>
#include <optional>
#include <random>

#include "core/marketsnapshotneeds.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/watchedwork.hpp"
#include "utils/serialization/jsontext.hpp"

namespace marivel::core::marketsnapshotstore {

namespace ser = utils::serialization;

namespace {

// The signed duration from `from` to `to` in nanoseconds. A leap second is held as second 59 with nanoseconds
// of 1e9 and more, so counting seconds of the day alone would lay it over the next minute's first second: the
// leap second an instant lies in is a second of its own, counted whenever the other instant is past it. (One
// that neither instant lies in is not known, so not counted.)
__int128 signed_nanos(const DateTime& from, const DateTime& to) {
    constexpr __int128 kSecond = 1'000'000'000;
    const auto whole = [](const DateTime& t) {
        return static_cast<__int128>(t.date().serial()) * 86400 + t.seconds_of_day();
    };
    const __int128 a = whole(from), b = whole(to);
    __int128 nanos = (b - a) * kSecond + static_cast<__int128>(to.nanosecond()) - from.nanosecond();
    if (b > a && from.nanosecond() >= kSecond) nanos += kSecond;
    if (b < a && to.nanosecond() >= kSecond) nanos -= kSecond;
    return nanos;
}

MVError not_found(const SnapshotSelector& s) {
    return MVError::not_found(
        format("No market snapshot for {} using {}", s.timestamp.to_string(), snapshotselector::name(s.rule)));
}

}  // namespace

Status MarketSnapshotStore::insert(MarketSnapshot snapshot) {
    const DateTime key = snapshot.timestamp;
    auto [it, added] = snapshots_.try_emplace(key, std::move(snapshot));
    (void)it;
    if (!added) return MVError::invalid_value(format("Market snapshot already exists at {}", key.to_string()));
    return {};
}

Result<const MarketSnapshot*> MarketSnapshotStore::select(const SnapshotSelector& selector) const {
    const DateTime& t = selector.timestamp;
    // next: the first at or after t; previous: the last at or before t (the same entry when one is at t).
    auto next = snapshots_.lower_bound(t);
    const MarketSnapshot* at_or_after = next == snapshots_.end() ? nullptr : &next->second;
    const MarketSnapshot* at_or_before = nullptr;
    if (next != snapshots_.end() && next->first == t) at_or_before = &next->second;
    else if (next != snapshots_.begin()) at_or_before = &std::prev(next)->second;

    const MarketSnapshot* chosen = nullptr;
    switch (selector.rule) {
        case SnapshotSelectionRule::Exact:
            if (at_or_before && at_or_before->timestamp == t) chosen = at_or_before;
            break;
        case SnapshotSelectionRule::Previous: chosen = at_or_before; break;
        case SnapshotSelectionRule::Closest:
            if (at_or_before && at_or_after) {
                const __int128 ahead = signed_nanos(t, at_or_after->timestamp);
                const __int128 behind = signed_nanos(at_or_before->timestamp, t);
                chosen = ahead < behind ? at_or_after : at_or_before;  // a tie goes to the earlier
            } else {
                chosen = at_or_before ? at_or_before : at_or_after;
            }
            break;
    }
    if (!chosen) return not_found(selector);
    return chosen;
}

Result<pricingcontext::PricingContext> MarketSnapshotStore::pricing_context(const SnapshotSelector& selector,
                                                                            quotes::fixingstore::FixingStore fixings) const {
    MV_TRY(const MarketSnapshot* chosen, select(selector));
    return chosen->pricing_context(std::move(fixings), selector.level);
}

std::vector<DateTime> MarketSnapshotStore::timestamps() const {
    std::vector<DateTime> out;
    out.reserve(snapshots_.size());
    for (const auto& [t, s] : snapshots_) out.push_back(t);
    return out;
}

std::vector<MarketSnapshot> MarketSnapshotStore::to_snapshots() const {
    std::vector<MarketSnapshot> out;
    out.reserve(snapshots_.size());
    for (const auto& [t, s] : snapshots_) out.push_back(s.clone());
    return out;
}

Result<MarketSnapshotStore> MarketSnapshotStore::from_snapshots(std::vector<MarketSnapshot> snapshots) {
    MarketSnapshotStore store;
    for (auto& s : snapshots) MV_CHECK(store.insert(std::move(s)));
    return store;
}

Result<nlohmann::json> MarketSnapshotStore::to_dict_value() const {
    double need = 0.0, largest = static_cast<double>(snapshots_.size()), quotes = 0.0;
    for (const auto& [at, s] : snapshots_) {
        MV_TRY(const auto sample, marketsnapshotneeds::written_sample(s));
        need += marketsnapshotneeds::dict_value_bytes(sample, true) - marketsnapshotneeds::freeing_bytes(sample.n_quotes);
        largest = std::max(largest, sample.n_quotes);
        quotes += sample.n_quotes;
    }
    need += marketsnapshotneeds::freeing_bytes(largest);
    const std::string what = format("the dict form of {} snapshot{} holding {} quotes", snapshots_.size(),
                                    snapshots_.size() == 1 ? "" : "s", utils::fmt::display(quotes));
    MV_CHECK(utils::memorybudget::check(need, what));
    const utils::memorybudget::Covered covered(need);
    const utils::memorybudget::Stated stated(need);
    const utils::memorybudget::UnwindReserve reserve(marketsnapshotneeds::freeing_bytes(largest));
    try {
        auto j = ser::to_json(*this);
        if (!j) return MVError::serialization(j.error().message);
        return std::move(*j);
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(what);
    }
}

Result<MarketSnapshotStore> MarketSnapshotStore::from_dict_value(const nlohmann::json& value) {
    const nlohmann::json* list = &value;
    if (value.is_object()) {
        auto it = value.find("snapshots");
        if (it != value.end()) list = &*it;
    }
    // Every snapshot's store is kept, the quotes as read only while their own snapshot is read.
    double held = 0.0, reading = 0.0, quotes = 0.0;
    if (list->is_array()) {
        for (const auto& s : *list) {
            const auto store = s.is_object() ? s.find("quotes") : s.end();
            if (store == s.end() || !store->is_object()) continue;
            const auto listed = store->find("quotes");
            if (listed == store->end() || !listed->is_object()) continue;
            double length = 0.0, seen = 0.0;
            for (auto it = listed->begin(); it != listed->end() && seen < 64.0; ++it, seen += 1.0)
                length += static_cast<double>(it.key().size());
            const double n = static_cast<double>(listed->size()), mean = seen > 0.0 ? length / seen : 0.0;
            const double h = quotes::quotestore::QuoteStore::bytes_held(n, mean);
            held += h;
            reading = std::max(reading, marketsnapshotneeds::read_bytes(n, mean) - h);
            quotes += n;
        }
    }
    const std::string what = format("a snapshot archive of {} snapshot{} holding {} quotes",
                                    list->is_array() ? list->size() : 0, list->is_array() && list->size() == 1 ? "" : "s",
                                    utils::fmt::display(quotes));
    const double need = held + reading;
    MV_CHECK(utils::memorybudget::check(need, what));
    const utils::memorybudget::Covered covered(need);
    const utils::memorybudget::Stated stated(need);
    try {
        auto r = ser::from_json<MarketSnapshotStore>(*list);
        if (!r) return marketsnapshot::read_error("market snapshot archive", r.error());
        return std::move(*r);
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(what);
    }
}

// ---- the archive --------------------------------------------------------------------------------------

namespace {
// The path of the first number that is not finite, in the reader's notation ("[1].quotes.quotes.X.levels.bid"),
// or nullopt. JSON has no such number: written as null it would read back as absent (an optional level) or be
// refused (a required one), so the archive refuses it wherever it stands.
std::optional<std::pair<std::string, double>> first_non_finite(const ser::Tree& t, std::string& path) {
    if (t.is_number_float()) {
        const double x = t.get<double>();
        if (!std::isfinite(x)) return std::pair{path.empty() ? std::string(".") : path, x};
        return std::nullopt;
    }
    const ser::Tree* items = ser::tuple_items(t);
    if (!items && t.is_array()) items = &t;
    const std::size_t mark = path.size();
    if (items) {
        for (std::size_t i = 0; i < items->size() && !ser::stop_due(); ++i) {
            path += '[';
            path += std::to_string(i);
            path += ']';
            auto found = first_non_finite((*items)[i], path);
            path.resize(mark);
            if (found) return found;
        }
    } else if (t.is_object()) {
        for (auto it = t.begin(); it != t.end() && !ser::stop_due(); ++it) {
            if (!path.empty()) path += '.';
            path += it.key();
            auto found = first_non_finite(it.value(), path);
            path.resize(mark);
            if (found) return found;
        }
    }
    return std::nullopt;
}
}  // namespace

namespace {
Result<std::string> build_archive_text(const MarketSnapshotStore& store, std::string* refused_at);

std::string archive_what(const MarketSnapshotStore& store) {
    std::size_t quotes = 0;
    for (const auto& [at, s] : store.snapshots()) quotes += s.quotes.size();
    return format("the archive of {} snapshot{} holding {} quotes", store.size(), store.size() == 1 ? "" : "s",
                  quotes);
}
}  // namespace

Result<std::string> archive_text(const MarketSnapshotStore& store, std::string* refused_at) {
    // The whole need before any of the work: the text's passes hold two or three forms of the store at once.
    MV_TRY(const double need, marketsnapshotneeds::archive_bytes(store));
    const std::string what = archive_what(store);
    MV_CHECK(utils::memorybudget::check(need, what));
    const utils::memorybudget::Covered covered(need);
    const utils::memorybudget::Stated stated(need);
    double largest = static_cast<double>(store.size());
    for (const auto& [at, s] : store.snapshots()) largest = std::max(largest, static_cast<double>(s.quotes.size()));
    const utils::memorybudget::UnwindReserve reserve(marketsnapshotneeds::freeing_bytes(largest));
    try {
        return build_archive_text(store, refused_at);
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(format("building {}", what));
    }
}

namespace {

Result<std::string> build_archive_text(const MarketSnapshotStore& store, std::string* refused_at) {
    // Every pass over the store looks for a stop as it goes (so a stop may cut one short, and what it made is
    // never used): a stop is looked for after each, before its result is read.
    const auto go_on = [] { return utils::cancellation::checkpoint(); };
    nlohmann::ordered_json value;
    {
        auto tree = ser::to_tree(store);  // released before the check: archives can be large
        MV_CHECK(go_on());
        if (!tree) return MVError::serialization(tree.error().message);
        std::string path;
        auto bad = first_non_finite(*tree, path);
        MV_CHECK(go_on());
        if (bad) {
            if (refused_at) *refused_at = bad->first;
            return MVError::serialization(format("the archive cannot hold the non-finite number {} at {}",
                                                 bad->second, bad->first));
        }
        value = ser::to_ordered(*tree);
        MV_CHECK(go_on());
    }
    // What is reported as written must read back: a non-finite number written as null in a field that
    // cannot be null is refused here, before anything touches the file system.
    if (auto back = ser::from_json<MarketSnapshotStore>(value); !go_on() || !back) {
        MV_CHECK(go_on());
        const auto& e = back.error();
        if (refused_at) *refused_at = e.path_text();
        return MVError::serialization(
            format("the archive would not read back at {}: {}", e.path_text(), e.message()));
    }
    std::string text = ser::to_indented_text(value);
    MV_CHECK(go_on());
    return text;
}

}  // namespace

namespace {

MVError os_error(int err) { return MVError::io(std::strerror(err)); }

// A name beside `path` that no one else uses: ".{file}.{pid}-{random}.tmp" in the same directory, so the
// final rename never crosses file systems.
std::string temporary_name(const std::string& path, std::mt19937_64& rng) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // A long file name is cut, so the temporary name stays within the file system's limit whenever the
    // target's own name does.
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file.size() > 96) file.resize(96);
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag;
    auto bits = rng();
    for (int i = 0; i < 12; ++i, bits >>= 4) tag += hex[bits & 0xf];
    return format("{}.{}.{}-{}.tmp", dir, file, static_cast<long>(::getpid()), tag);
}

// Written a slice at a time, looking for a stop between slices.
Status write_all(int fd, const std::string& text) {
    constexpr std::size_t kSlice = std::size_t{1} << 20;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::min(left, kSlice));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        if (left > 0 && utils::cancellation::poll_now()) return utils::cancellation::cancelled();
    }
    return {};
}

// The directory entry of the rename is made durable too; a failure here no longer affects what the
// file holds, so it is not reported.
void sync_directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    (void)::close(fd);
}

// The file an archive written to `path` replaces: symbolic links followed to their final target (a relative
// link read against the directory holding it), and that file's permission bits when it exists. Only a
// regular file, or a name not yet taken, is replaced.
struct Target {
    std::string path;
    std::optional<mode_t> mode;
};

Result<Target> archive_target(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) return Target{current, std::nullopt};
            return os_error(errno);
        }
        if (S_ISREG(info.st_mode)) return Target{current, info.st_mode & 07777};
        if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
        if (!S_ISLNK(info.st_mode))
            return MVError::io(format("cannot write the archive to {}: not a regular file", path));
        std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n < 0) return os_error(errno);
        if (static_cast<std::size_t>(n) >= link.size()) return os_error(ENAMETOOLONG);
        link.resize(static_cast<std::size_t>(n));
        const auto slash = current.rfind('/');
        current = link.front() == '/' || slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
    }
    return os_error(ELOOP);
}

}  // namespace

namespace {

// What open() would refuse, refused before anything is built or created: no name at all, or a name that a C
// string would cut short at an embedded NUL and so point elsewhere.
Status usable_path(const std::string& path) {
    if (path.empty()) return os_error(ENOENT);
    if (path.find('\0') != std::string::npos) return os_error(EINVAL);
    return {};
}

Status write_text(const std::string& text, const std::string& path, ArchiveWriteHook hook);

}  // namespace

Status write_archive(const MarketSnapshotStore& store, const std::string& path, ArchiveWriteHook hook,
                     std::string* refused_at) {
    MV_CHECK(usable_path(path));
    MV_TRY(const std::string text, archive_text(store, refused_at));
    return write_text(text, path, hook);
}

Status write_archive(std::shared_ptr<const MarketSnapshotStore> store, const std::string& path,
                     ArchiveWriteHook hook, std::string* refused_at) {
    MV_CHECK(usable_path(path));
    // Checked before the thread starts as well, its stack and allocator arena counted: a thread that cannot set
    // itself up ends the process.
    MV_TRY(const double need, marketsnapshotneeds::archive_bytes(*store));
    MV_CHECK(utils::memorybudget::check(need, utils::memorybudget::thread_set_up_bytes(8.0 * 1024 * 1024),
                                        archive_what(*store)));
    // The text is built on a thread of its own while this one looks for a stop: building it takes seconds for
    // a large store and cannot look for one itself between a step's elements. The work holds the store.
    struct Built {
        std::string text;
        std::string refused_at;
        std::optional<MVError> failed;
    };
    auto built = utils::cancellation::run_watched<Built>(
        [store](std::atomic<bool>& abandoned) -> Result<Built> {
            // A caller that no longer waits stops the work as a stop would: the passes end where they are.
            const utils::cancellation::Scope scope(&abandoned);
            Built out;
            auto text = archive_text(*store, &out.refused_at);
            if (text) out.text = std::move(text).value();
            else out.failed.emplace(std::move(text).error());
            return out;
        },
        "building the archive's text");
    if (!built) return std::move(built).error();
    if (built->failed) {
        if (refused_at) *refused_at = std::move(built->refused_at);
        return std::move(*built->failed);
    }
    return write_text(built->text, path, hook);
}

namespace {

Status write_text(const std::string& text, const std::string& path, ArchiveWriteHook hook) {
    MV_CHECK(utils::cancellation::checkpoint());
    MV_TRY(const Target target, archive_target(path));

    std::random_device seed;
    std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        temp = temporary_name(target.path, rng);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return os_error(errno);
    }
    if (fd < 0) return os_error(EEXIST);

    auto fail = [&](int err) -> Status {
        if (fd >= 0) (void)::close(fd);
        (void)::unlink(temp.c_str());
        return os_error(err);
    };
    // The replaced file keeps its permissions (a private archive stays private).
    if (target.mode && ::fchmod(fd, *target.mode) != 0) return fail(errno);
    if (auto st = write_all(fd, text); !st) {
        (void)::close(fd);
        (void)::unlink(temp.c_str());
        return st;
    }
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (hook) {
        if (const int err = hook(temp.c_str()); err != 0) return fail(err);
    }
    // The last look: past this point the new archive replaces the old one whole.
    if (utils::cancellation::poll_now()) {
        (void)::unlink(temp.c_str());
        return utils::cancellation::cancelled();
    }
    if (::rename(temp.c_str(), target.path.c_str()) != 0) return fail(errno);
    sync_directory_of(target.path);
    return {};
}

}  // namespace

}  // namespace marivel::core::marketsnapshotstore

namespace marivel::utils::serialization {

using core::marketsnapshot::MarketSnapshot;
using core::marketsnapshotstore::MarketSnapshotStore;

ReadStatus Codec<MarketSnapshotStore>::read(In& in, MarketSnapshotStore& out, ReadCtx& ctx) {
    MarketSnapshotStore store;
    MV_SERIAL_TRY(in.read_seq("a sequence", ctx, [&](std::size_t, In& item) -> ReadStatus {
        MarketSnapshot s;
        MV_SERIAL_TRY(Codec<MarketSnapshot>::read(item, s, ctx));
        if (auto st = store.insert(std::move(s)); !st) return ctx.fail(st.error().to_string());
        return {};
    }));
    out = std::move(store);
    return {};
}

WriteStatus Codec<MarketSnapshotStore>::write(const MarketSnapshotStore& v, Tree& out) {
    out = Tree::array();
    for (const auto& [t, s] : v.snapshots()) {
        Tree item;
        MV_SERIAL_TRY(Codec<MarketSnapshot>::write(s, item));
        out.push_back(std::move(item));
    }
    return {};
}

}  // namespace marivel::utils::serialization
