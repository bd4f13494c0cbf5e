#pragma once
// Spot FX rates of ordered currency pairs, answered directly or through the shortest chain of stored
// pairs; every stored rate can be an input of the thread's differentiation tape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ad/dual.hpp"
#include "core/pillars.hpp"
#include "currencies/currency.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::quotes::fxstore {

using ad::dual::Dual;
using currencies::currency::Currency;

// One stored rate in plain form: one unit of base is worth rate units of quote.
struct FxRateRecord {
    Currency base = Currency::USD;
    Currency quote = Currency::USD;
    double rate = 0.0;

    template <class V>
    static void describe(V& v) {
        v.record("FxRateRecord");
        v.field("base", &FxRateRecord::base);
        v.field("quote", &FxRateRecord::quote);
        v.field("rate", &FxRateRecord::rate);
    }

    friend bool operator==(const FxRateRecord&, const FxRateRecord&) = default;
};

class FxStore : public core::pillars::Pillars<Dual> {
public:
    FxStore() = default;
    static FxStore new_() { return {}; }

    // Builds a store whose rates are fresh tape inputs while the tape records; a later record of the same
    // ordered pair replaces an earlier one.
    static Result<FxStore> from_records(const std::vector<FxRateRecord>& records);

    // Stores the rate of (base, quote), keeping the tape node it carries; (quote, base) is left alone.
    // A rate that is not a finite positive number is refused: it would turn every chain through it into
    // an infinite or meaningless rate. So is one that contradicts a stored (quote, base): the product of the
    // two must be 1 within kInverseTolerance, so that the rate of a pair does not depend on the direction asked.
    Status add_fx_rate(Currency base, Currency quote, Dual rate);

    // How far a rate and a stored inverse may be from reciprocal: the rounding of a quoted inverse.
    static constexpr double kInverseTolerance = 1e-4;

    // Units of quote per unit of base: 1 for equal currencies, the stored rate itself, or the product of a
    // shortest chain of stored pairs (each usable forwards or backwards), one tape operation per step.
    Result<Dual> get_fx_rate(Currency base, Currency quote) const;

    // One record per stored pair, in the store's visiting order.
    std::vector<FxRateRecord> records() const;

    std::optional<core::pillars::PillarList<Dual>> pillars() const override;
    void put_pillars_on_tape() override;

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Currency base;
        Currency quote;
        Dual rate;
    };
    static std::uint32_t key(Currency b, Currency q) {
        return static_cast<std::uint32_t>(b.index() * Currency::count + q.index());
    }

    // Insertion order is the visiting order.
    std::vector<Entry> entries_;
    std::unordered_map<std::uint32_t, std::size_t> index_;
};

}  // namespace marivel::quotes::fxstore

// Dict form: the list of its records; reading builds the store with from_records.
namespace marivel::utils::serialization {
template <class T>
struct Codec;
template <>
struct Codec<quotes::fxstore::FxStore> {
    static ReadStatus read(In& in, quotes::fxstore::FxStore& out, ReadCtx& ctx);
    static WriteStatus write(const quotes::fxstore::FxStore& v, nlohmann::ordered_json& out);
};
}  // namespace marivel::utils::serialization

// Dict-form codec, compiled once in stores_serial.cpp.
MV_SERIAL_EXTERN(marivel::quotes::fxstore::FxRateRecord);
