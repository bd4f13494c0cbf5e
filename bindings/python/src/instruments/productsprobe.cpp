#include "instruments/productsprobe.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <nanobind/stl/string.h>

#include <optional>
#include <vector>

#include "common/errors.hpp"
#include "core/trade.hpp"
#include "instruments/capfloor.hpp"
#include "instruments/products.hpp"
#include "xva/claims.hpp"

namespace marivel::python::products {

namespace nb = nanobind;

namespace {

// What build_trade of a cap, caplet or futures position hands the engine pricer, as a dict.
nb::dict built_trade(nb::handle trade) {
    const pricing::extension::PyTrade* t = pricing::extension::held_trade(trade);
    if (!t) common::errors::raise(common::errors::invalid_type(trade, "Trade"));
    nb::dict d;
    auto position = [&](double amount, core::trade::Side side, time::date::Date trade_date) {
        d["amount"] = nb::float_(amount);
        d["side"] = common::errors::text(std::string(core::trade::name(side)));
        d["trade_date"] = common::errors::text(trade_date.to_string());
    };
    if (auto cap = extract<capfloor::CapFloorTerms>(t->instrument)) {
        auto built = capfloor::build_trade(*cap, *t);
        position(built.notional, built.side, built.trade_date);
        nb::list ids;
        for (const auto& c : built.instrument.caplets) ids.append(common::errors::text(c.identifier_));
        d["caplets"] = ids;
    } else if (auto caplet = extract<capfloor::CapletFloorletTerms>(t->instrument)) {
        auto built = capfloor::build_trade(*caplet, *t);
        position(built.notional, built.side, built.trade_date);
    } else if (auto futures = extract<capfloor::RateFuturesTerms>(t->instrument)) {
        auto built = capfloor::build_trade(*futures, *t);
        position(built.number_of_contracts, built.side, built.trade_date);
        d["contract_size"] = nb::float_(built.instrument.contract_size);
    } else {
        common::errors::raise(common::errors::invalid_value("no build_trade bridge for this instrument"));
    }
    return d;
}

}  // namespace

nb::handle products_probe() {
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._products_probe"));
    if (!m.is_valid()) throw nb::python_error();
    // One dict per claim, in claim order: what a netting set receives through the claims rows.
    m.def("claims", [](nb::handle trade) {
        nb::list out;
        for (const auto& c : pyxva::trade_claims(trade)) {
            nb::dict d;
            d["trade_id"] = common::errors::text(c.trade_id);
            d["leg_id"] = nb::int_(c.leg_id);
            d["notional"] = nb::float_(c.notional);
            d["side"] = common::errors::text(std::string(core::trade::name(c.side)));
            d["currency"] = common::errors::text(c.currency_.to_string());
            d["payment_date"] = common::errors::text(c.payment_date.to_string());
            out.append(d);
        }
        return out;
    }, nb::arg("trade").none());
    // The engine trade a cap, caplet or futures bridge builds: its amount (notional or number of contracts),
    // side and trade date; the caplet identifiers of a cap; the contract size of futures.
    m.def("built_trade", &built_trade, nb::arg("trade").none());
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::products

#endif
