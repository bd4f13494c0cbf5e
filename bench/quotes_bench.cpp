// Parsing quote identifiers (100,000 of every kind, per identifier) and FX lookups through a chain of
// stored pairs, per lookup, with and without the tape recording.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "quotes/fxstore.hpp"
#include "quotes/quote.hpp"
#include "quotes/quotestore.hpp"

using marivel::currencies::currency::Currency;
using marivel::quotes::fxstore::FxRateRecord;
using marivel::quotes::fxstore::FxStore;
using marivel::quotes::quote::QuoteDetails;
namespace tape = marivel::ad::tape;

namespace {

// With ten kinds and ten tenors there are only 100 distinct identifiers, each occurring 1,000
// times.
constexpr int kIdentifiers = 100000;

std::vector<std::string> identifiers() {
    const char* const tenors[] = {"1Y", "2Y", "3Y", "5Y", "7Y", "10Y", "15Y", "20Y", "30Y", "6M"};
    const char* const kinds[] = {
        "swap_USD_SOFR_{}_Annual_Annual_2_Actual360_Actual360",
        "ois_EUR_ESTR_{}",
        "zerorate_USD_SOFR_{}_Compounded_Annual",
        "fixedratedeposit_GBP_SONIA_{}_Actual365",
        "basisswap_USD_SOFR_TermSOFR3m_{}_Quarterly_Quarterly",
        "fixedratebond_USD_SOFR_{}_Semiannual_0.045_AnchorPrice",
        "swaption_EUR_EURIBOR6m_1Y_{}_ATM_Normal",
        "capfloor_USD_SOFR_{}_Quarterly_Absolute_0.035_Normal",
        "fxforward_EURUSD_{}_AnchorForwardPoints",
        "cds_IssuerA_USD_{}_Actual360",
    };
    std::vector<std::string> out;
    out.reserve(kIdentifiers);
    for (int i = 0; i < kIdentifiers; ++i) {
        // The kind changes at every step and the tenor at every tenth, so all 100 combinations
        // occur. Using i % 10 for both would tie each kind to one tenor. For i = 37, kind 7 and
        // tenor 3 give capfloor_USD_SOFR_5Y_Quarterly_Absolute_0.035_Normal.
        std::string id = kinds[i % 10];
        // Each pattern must contain the two characters {}; without them find returns npos and
        // replace throws.
        id.replace(id.find("{}"), 2, tenors[(i / 10) % 10]);
        out.push_back(std::move(id));
    }
    return out;
}

void BM_ParseIdentifiers(benchmark::State& state) {
    const auto ids = identifiers();
    for (auto _ : state) {
        for (const auto& id : ids) {
            auto d = QuoteDetails::parse(id, '_');
            if (!d.ok()) state.SkipWithError(d.error().to_string().c_str());
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
    // The rate flag scales the count by the iterations and divides by the time; the invert flag
    // turns that into seconds per identifier. An iteration of 50 ms over 100,000 identifiers shows
    // as 500 ns.
    state.counters["per_identifier"] =
        benchmark::Counter(static_cast<double>(ids.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseIdentifiers)->Unit(benchmark::kMillisecond);

void BM_QuoteStoreFromRecords(benchmark::State& state) {
    const auto ids = identifiers();
    marivel::quotes::quotestore::QuoteStoreRecords records;
    // The records are filled before the loop and passed unchanged to each build, so only making
    // the store is timed. Most of them repeat an earlier identifier.
    for (const auto& id : ids) records.quotes.push_back({id, 0.01, {}, {}});
    for (auto _ : state) {
        auto store = marivel::quotes::quotestore::QuoteStore::try_from(records);
        benchmark::DoNotOptimize(store);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}
BENCHMARK(BM_QuoteStoreFromRecords)->Unit(benchmark::kMillisecond);

// A store of 24 pairs: every currency quoted against USD except JPY, which only GBP reaches, so
// JPY to EUR takes three steps (JPY-GBP, GBP-USD, USD-EUR) after a search that reaches most currencies.
FxStore chain_store() {
    std::vector<FxRateRecord> records;
    for (Currency c : Currency::all()) {
        // USD would be paired with itself, and leaving out JPY is what forces the long path.
        if (c == Currency::USD || c == Currency::JPY) continue;
        // The index makes the rates differ: index 5 gives 1.05.
        records.push_back({c, Currency::USD, 1.0 + 0.01 * static_cast<double>(c.index())});
    }
    records.push_back({Currency::GBP, Currency::JPY, 190.0});
    return FxStore::from_records(records).value();
}

void BM_FxChainLookup(benchmark::State& state) {
    const bool recording = state.range(0) != 0;
    // Recording starts before the store is built, and the mark is set only afterwards, inside the
    // loop. Each rewind therefore removes what the lookup recorded and keeps what came before, so
    // the tape does not grow with the number of iterations.
    if (recording) tape::start_recording_fwd();
    FxStore store = chain_store();
    for (auto _ : state) {
        if (recording) tape::set_mark_fwd();
        auto r = store.get_fx_rate(Currency::JPY, Currency::EUR);
        benchmark::DoNotOptimize(r);
        if (recording) tape::rewind_to_mark_fwd();
    }
    // The tape outlives this function, so recording is ended and the tape rewound to its
    // beginning, or later benchmarks would inherit its state.
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FxChainLookup)->Arg(0)->Arg(1)->ArgName("recording");

// EUR to USD is a stored pair, so this gives the cost of a lookup without a chain, to set against
// the three steps above.
void BM_FxDirectLookup(benchmark::State& state) {
    FxStore store = chain_store();
    for (auto _ : state) {
        auto r = store.get_fx_rate(Currency::EUR, Currency::USD);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FxDirectLookup);

}  // namespace
