#pragma once
// The Python market-data stores: QuoteStore, FixingStore and FxStore, each holding one engine store.
#include <nanobind/nanobind.h>

#include "quotes/fixingstore.hpp"
#include "quotes/fxstore.hpp"
#include "quotes/quotestore.hpp"

namespace marivel::python::market::stores {

namespace nb = nanobind;

struct PyQuoteStore {
    quotes::quotestore::QuoteStore store;
};
struct PyFixingStore {
    quotes::fixingstore::FixingStore store;
};
struct PyFxStore {
    quotes::fxstore::FxStore store;
};

nb::handle quote_store_type();
nb::handle fixing_store_type();
nb::handle fx_store_type();

// New Python objects holding a copy of an engine store (the fixing store shares its map).
nb::object make_quote_store(quotes::quotestore::QuoteStore store);
nb::object make_fixing_store(quotes::fixingstore::FixingStore store);
nb::object make_fx_store(quotes::fxstore::FxStore store);

// For the pricing context: a copy of the held quote store and FX store, the fixing store sharing its map.
// An object of another type raises the binding layer's type error naming the class.
quotes::quotestore::QuoteStore extract_quote_store(nb::handle obj);
quotes::fixingstore::FixingStore extract_fixing_store(nb::handle obj);
quotes::fxstore::FxStore extract_fx_store(nb::handle obj);

}  // namespace marivel::python::market::stores
