#pragma once
// What a snapshot's written forms take, known before they are made: the tree its writer builds, that tree as an
// archive's text, and the archive read back. A snapshot's quotes are sized from a few of them written as samples,
// the rest of it written whole (its configurations are few beside its quotes).
#include <cstddef>
#include <vector>

#include "core/marketsnapshot.hpp"
#include "core/marketsnapshotstore.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"

namespace marivel::core::marketsnapshotneeds {

// The heap bytes of a written tree; its own 16 bytes are its holder's.
double tree_bytes(const utils::serialization::Tree& t);

// The bytes of a text appended to until it is `length` long: its capacity doubled as it grew, the last doubling
// holding the old text beside the new room.
double grown_text_bytes(double length);

// A snapshot's written form in parts: all but its quotes written whole, some of its quotes as samples.
struct WrittenSample {
    utils::serialization::Tree rest;                 // the snapshot written with no quotes
    std::vector<utils::serialization::Tree> quotes;  // sampled quotes, each as written
    std::vector<double> identifier_lengths;          // of the sampled quotes
    double n_quotes = 0.0;

    WrittenSample() = default;
    WrittenSample(const WrittenSample&) = default;
    WrittenSample(WrittenSample&&) = default;
    WrittenSample& operator=(const WrittenSample&) = default;
    WrittenSample& operator=(WrittenSample&&) = default;
    // Frees its trees without allocating: a sample is made and freed where memory may have run out.
    ~WrittenSample();
};

// Samples `count` quotes at most (every one of a smaller store).
inline constexpr std::size_t kSampledQuotes = 32;
Result<WrittenSample> written_sample(const marketsnapshot::MarketSnapshot& s,
                                     std::size_t count = kSampledQuotes);

// The mean of the sampled quotes' figure, times the snapshot's quotes: what all its quotes take.
double over_quotes(const WrittenSample& w, double (*per_quote)(const utils::serialization::Tree&, double length));

// What freeing a written tree whose largest list holds `n` items takes: its destructor lists their items as it
// goes (held back while the tree is made, for freeing it after an allocation fails).
double freeing_bytes(double n);

// The heap bytes of the snapshot's written tree, with the writer's list of its quotes in identifier order.
double written_bytes(const WrittenSample& w);

// The length of the snapshot's indented text at the depth an archive puts it (one level less stands alone).
double text_length(const WrittenSample& w);

// What the engine's own forms of a snapshot take while made: its written tree beside the JSON value copied from it
// (field-ordered, or with sorted keys, whose members are nodes of their own), and with the text made of that value.
double dict_value_bytes(const WrittenSample& w, bool sorted_keys);
double indented_text_bytes(const WrittenSample& w);

// What reading a snapshot's JSON value takes: its quotes as read and the store made beside them, `n` quotes whose
// identifiers are `mean_length` long on average.
double read_bytes(double n, double mean_length);

// The bytes the archive's text of `store` takes while it is built: the written tree beside its field-ordered copy,
// then that copy beside the store read back from it, and beside the text.
Result<double> archive_bytes(const marketsnapshotstore::MarketSnapshotStore& store);

}  // namespace marivel::core::marketsnapshotneeds
