#pragma once
// Market snapshots ordered by their timestamps, at most one per instant: selection of the snapshot that
// serves an instant, the dict form, and the JSON archive file (the only file the library writes).
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/marketsnapshot.hpp"
#include "core/snapshotselector.hpp"
#include "time/datetime.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/serialization.hpp"

namespace marivel::core::marketsnapshotstore {

using marketsnapshot::MarketSnapshot;
using snapshotselector::SnapshotSelectionRule;
using snapshotselector::SnapshotSelector;
using time::datetime::DateTime;

class MarketSnapshotStore {
public:
    MarketSnapshotStore() = default;

    // Adds the snapshot under its timestamp. A timestamp already held is an invalid-value error "Market
    // snapshot already exists at {}" and leaves the store unchanged.
    Status insert(MarketSnapshot snapshot);

    // The snapshot the selector's rule picks for its timestamp (a tie of Closest goes to the earlier one),
    // or a not-found error "No market snapshot for {} using {}". The pointer is never null on success and
    // stays valid until the store is destroyed.
    Result<const MarketSnapshot*> select(const SnapshotSelector& selector) const;

    // The context of the selected snapshot at the selector's level, sharing `fixings`; a selection failure
    // is returned unchanged.
    Result<pricingcontext::PricingContext> pricing_context(const SnapshotSelector& selector,
                                                           quotes::fixingstore::FixingStore fixings) const;

    std::vector<DateTime> timestamps() const;
    std::size_t size() const { return snapshots_.size(); }
    bool empty() const { return snapshots_.empty(); }
    const std::map<DateTime, MarketSnapshot>& snapshots() const { return snapshots_; }

    // Copies of the snapshots in ascending timestamp order; a store from a list, stopping at the first
    // failing insertion.
    std::vector<MarketSnapshot> to_snapshots() const;
    static Result<MarketSnapshotStore> from_snapshots(std::vector<MarketSnapshot> snapshots);

    // The dict form, the list of snapshot dict forms, as a JSON value with sorted keys (what to_dict hands
    // out; non-finite numbers null).
    Result<nlohmann::json> to_dict_value() const;
    // Reads the list, or a mapping holding it under "snapshots"; inserted in list order, so a timestamp given
    // twice fails the whole read. Failures are deserialization errors naming the field path.
    static Result<MarketSnapshotStore> from_dict_value(const nlohmann::json& value);

private:
    std::map<DateTime, MarketSnapshot> snapshots_;
};

// The archive text of a store: the list of snapshots in declared field order as indented JSON, quotes by
// identifier, FX records in their stored order, so one store always gives the same bytes. The built value
// is read back with the store's reader first: a number that was written null where its reader cannot read
// null fails with a serialization error naming the field path; `refused_at`, when given, receives that path
// (so a caller can place the error there as well as in its text).
// Its passes over the store look for a stop as they go; a stop returns cancelled().
Result<std::string> archive_text(const MarketSnapshotStore& store, std::string* refused_at = nullptr);

// Called after the temporary file is written and flushed, before it replaces the target; a non-zero
// return is taken as that operating-system error. For tests of the failure road only.
using ArchiveWriteHook = int (*)(const char* temporary_path);

// Writes the archive to `path` without ever destroying an existing file: the whole text is built, written to
// a new temporary file beside the target (created exclusively, mode 0666 before the umask, or the replaced
// file's own permissions), flushed to disk and renamed over the target. The target is `path` with symbolic
// links followed, so a link keeps pointing at the new archive; only a regular file or a free name is
// replaced (anything else is an io error, a directory "Is a directory"). On any failure the temporary file
// is removed, the target is left as it was, and the result is the io error with the operating system's
// message (or the serialization error of the text, its field path in `refused_at` when given).
//
// Under a stop scope the write looks for a stop while it builds the text and between slices of the file, up
// to the rename: a stop before it removes the temporary file, leaves the target as it was and returns
// cancelled(). The shared overload builds the text on a thread of its own (watched work, which holds the
// store), so a stop is seen however long one pass over a large store takes.
Status write_archive(const MarketSnapshotStore& store, const std::string& path, ArchiveWriteHook hook = nullptr,
                     std::string* refused_at = nullptr);
Status write_archive(std::shared_ptr<const MarketSnapshotStore> store, const std::string& path,
                     ArchiveWriteHook hook = nullptr, std::string* refused_at = nullptr);

}  // namespace marivel::core::marketsnapshotstore

namespace marivel::utils::serialization {
template <>
struct Codec<core::marketsnapshotstore::MarketSnapshotStore> {
    static ReadStatus read(In& in, core::marketsnapshotstore::MarketSnapshotStore& out, ReadCtx& ctx);
    static WriteStatus write(const core::marketsnapshotstore::MarketSnapshotStore& v, Tree& out);
};
}  // namespace marivel::utils::serialization
