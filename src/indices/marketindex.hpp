#pragma once
// What a piece of market data belongs to: a rate index, VIX, an equity, an FX pair, a collateral
// curve, a credit curve or a custom index. The key of curves, fixings, surfaces and models.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "currencies/currency.hpp"
#include "indices/fxpair.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::indices::rateindex {
class RateIndexDetails;
}

namespace marivel::indices::marketindex {

using currencies::currency::Currency;

// Quote-type code of an index; every rate index answers Rate.
enum class QuoteType : std::uint8_t { Price = 0, Volatility = 1, Rate = 2 };

// What every index with conventions answers.
class MarketIndexDetails {
public:
    virtual ~MarketIndexDetails() = default;
    // Equals the display text of the market index.
    virtual std::string_view name() const = 0;
    virtual QuoteType quote_type() const = 0;
};

// Handle to the constant conventions of one rate index: holds no data of its own, costs nothing to
// obtain or drop.
class RateIndexHandle {
public:
    explicit RateIndexHandle(const rateindex::RateIndexDetails& d) noexcept : d_(&d) {}
    const rateindex::RateIndexDetails* operator->() const noexcept { return d_; }
    const rateindex::RateIndexDetails& operator*() const noexcept { return *d_; }

private:
    const rateindex::RateIndexDetails* d_;
};

class MarketIndex {
public:
    // Declaration order is fixed: the first 49 are the rate indices, then VIX, then the five kinds
    // that carry data.
    enum Kind : std::uint8_t {
        FedFunds, CDI, DESTR, KOFR, ZARONIA,
        BBSW1m, BBSW2m, BBSW3m, BBSW4m, BBSW6m,
        BKBM1m, BKBM2m, BKBM3m, BKBM4m, BKBM6m,
        NIBOR1m, NIBOR3m, NIBOR6m, NIBOR12m,
        SHIBOR1d, SHIBOR1w, SHIBOR2w, SHIBOR1m, SHIBOR3m, SHIBOR6m, SHIBOR12m,
        EURIBOR1w, SOFR, SOFRCompounded, TermSOFR1m, TermSOFR3m, TermSOFR6m, TermSOFR12m,
        ESTR, EURIBOR1m, EURIBOR3m, EURIBOR6m, EURIBOR12m,
        SONIA, TONAR, TIBOR3m, TIBOR6m, SARON, CORRA, AONIA, NZONIA, NOWA, SWESTR, ICP,
        VIX, Equity, FxPair, Collateral, Credit, Other
    };
    static constexpr std::size_t kind_count = 55;
    static constexpr std::size_t rate_index_count = 49;
    static constexpr std::size_t plain_count = 50;  // variants without data

    // Other with the empty text; only so that containers and readers can make a value before filling it.
    MarketIndex() noexcept : kind_(Other) {}
    // A variant without data. A data kind built this way holds empty data.
    MarketIndex(Kind k) noexcept : kind_(k) {}  // NOLINT(implicit): MarketIndex m = MarketIndex::SOFR

    static MarketIndex equity(std::string name);
    static MarketIndex fx_pair(fxpair::FxPair pair);
    static MarketIndex collateral(Currency currency, Currency collateral_currency);
    static MarketIndex credit(std::string name);
    static MarketIndex other(std::string text);

    Kind kind() const noexcept { return kind_; }
    bool is_rate_index() const noexcept { return kind_ < rate_index_count; }

    // Data accessors: the text of Equity, Credit and Other; the pair of FxPair (base, quote) and
    // of Collateral (currency, collateral currency). Other kinds answer empty text / USD.
    const std::string& text() const noexcept { return text_; }
    fxpair::FxPair pair() const noexcept { return {first_, second_}; }
    Currency currency() const noexcept { return first_; }
    Currency collateral_currency() const noexcept { return second_; }

    // Variant name as in the declaration list.
    static std::string_view kind_name(Kind k) noexcept;
    std::string_view kind_name() const noexcept { return kind_name(kind_); }
    // Lenient parse: ASCII case ignored for the plain names, one alias, data forms; never fails.
    static MarketIndex from_str(std::string_view text);

    std::string to_string() const;
    std::string debug_string() const;
    // The dict form written as JSON text, which Python reads as the same literal: "EURIBOR6m", {"Equity": "ACME"};
    // messages show it where the user is to type the index.
    std::string dict_form_text() const;

    // Conventions of one of the 49 rate indices; "Index is not rate index" for every other kind.
    // Callers include "indices/rateindex.hpp" to use the handle.
    Result<RateIndexHandle> rate_index_details() const;

    friend bool operator==(const MarketIndex& a, const MarketIndex& b) noexcept;
    std::size_t hash() const noexcept;

private:
    Kind kind_;
    std::string text_;
    Currency first_ = Currency::USD;
    Currency second_ = Currency::USD;
};

}  // namespace marivel::indices::marketindex

// Dict form, tagged externally: a plain variant as its name; Equity, Credit and Other as {name: text};
// FxPair as {"FxPair": {"base", "quote"}}; Collateral as {"Collateral": [currency, collateral]}.
namespace marivel::utils::serialization {
template <class T>
struct Codec;
template <>
struct Codec<indices::marketindex::MarketIndex> {
    static ReadStatus read(In& in, indices::marketindex::MarketIndex& out, ReadCtx& ctx);
    static WriteStatus write(const indices::marketindex::MarketIndex& v, nlohmann::ordered_json& out);
    // As a map key only a variant without data has a text form.
    static WriteResult<std::string> key(const indices::marketindex::MarketIndex& v);
};
}  // namespace marivel::utils::serialization

template <>
struct std::hash<marivel::indices::marketindex::MarketIndex> {
    std::size_t operator()(const marivel::indices::marketindex::MarketIndex& m) const noexcept {
        return m.hash();
    }
};
