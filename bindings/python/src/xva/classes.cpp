// CsaTerms, XvaConfig, NettingSet, ExposureProfile and XvaResult: immutable once made, not bound to a thread.
#include "xva/classes.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>

#include "common/conversion.hpp"
#include "common/dataframe.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/floatread.hpp"
#include "lib/registry.hpp"
#include "market/curves.hpp"
#include "pricing/extension.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "xva/claims.hpp"

namespace marivel::python::pyxva {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace enums = common::enums;
namespace registry = lib::registry;

using marivel::xva::csa::CsaTerms;
using marivel::xva::engine::XvaEngineConfig;
using indices::marketindex::MarketIndex;

// The Python error is set before the throw because nb::python_error takes over the error that is
// pending. A str given as credit_spread starts the message "argument 'credit_spread': expected
// float".
[[noreturn]] void argument_error(const char* name, const char* expected, nb::handle got) {
    PyErr_SetString(PyExc_TypeError,
                    format("argument '{}': expected {}, got {}", name, expected,
                           common::conversion::given_type_name(got.ptr()))
                        .c_str());
    throw nb::python_error();
}

namespace {

// Any number Python converts to float (int, float, objects with __float__ or __index__); never None or text.
double float_arg(nb::handle o, const char* name) {
    // These are refused before the conversion, so they get the argument's own message. A bool is
    // let through, being an int in Python: True reads as 1.0.
    if (o.is_none() || PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr())) argument_error(name, "float", o);
    const double d = PyFloat_AsDouble(o.ptr());
    // PyFloat_AsDouble returns -1.0 both for a failure and for a genuine -1.0, so the pending
    // error decides. An argument of -1.0 leaves no error and is returned as it is.
    if (d == -1.0 && PyErr_Occurred()) {
        // Called while the conversion's error is still pending: once discard_error has run, an int
        // too large for a double, such as 10**400, could not be told from a wrong type.
        common::floatread::refuse_overflow(name);
        errors::discard_error();
        argument_error(name, "float", o);
    }
    return d;
}

bool bool_arg(nb::handle o, const char* name) {
    // Only True and False pass. Truthiness is not used, so 1, 0 or "no" is refused instead of
    // silently switching a flag.
    if (!PyBool_Check(o.ptr())) argument_error(name, "bool", o);
    return o.ptr() == Py_True;
}

nb::object index_object(const MarketIndex& index) {
    // The call hands over a new reference, which steal owns without counting it again. A null
    // result means a Python error is pending, and the throw carries it on.
    nb::object o = nb::steal(enums::MarketIndex::from_engine_object(index));
    if (!o) throw nb::python_error();
    return o;
}

nb::object optional_index(const std::optional<MarketIndex>& index) {
    return index ? index_object(*index) : nb::none();
}

std::string csa_repr(const CsaTerms& t) {
    std::string funding;
    // Only one funding source is shown, tried in the order index, curve, flat spread. Terms with a
    // curve of 4 pillars and a funding_spread of 0.01 print "funding_spread_curve=[4 pillars]",
    // and the 0.01 does not appear.
    if (t.funding_index) funding = "funding_index=" + t.funding_index->debug_string();
    else if (t.funding_spread_curve) funding = format("funding_spread_curve=[{} pillars]", t.funding_spread_curve->dates().size());
    else funding = "funding_spread=" + utils::fmt::display(t.funding_spread);
    return format("CsaTerms(collateral_index={}, collateral_currency={}, credit_spread={}, recovery={}, {})",
                  t.collateral_index.debug_string(), t.collateral_currency.to_string(),
                  utils::fmt::display(t.credit_spread), utils::fmt::display(t.recovery), funding);
}

nb::handle register_csa_terms() {
    nb::class_<PyCsaTerms> c(
        registry::scope(), "CsaTerms",
        "CsaTerms(collateral_index, collateral_currency, credit_spread, recovery, funding_spread=0.0, "
        "credit_index=None, funding_spread_curve=None, funding_index=None, variation_margin=False, "
        "counterparty_threshold=0.0, own_threshold=0.0, minimum_transfer_amount=0.0)\n--\n\n"
        "Per-client CSA terms: collateral treatment and credit/funding parameters.");
    // Arguments arrive as plain handles that accept None, so the readers below check them and name
    // the bad argument, where typed parameters would end in nanobind's general signature error.
    c.def(nb::new_([](nb::handle collateral_index, nb::handle collateral_currency, nb::handle credit_spread,
                      nb::handle recovery, nb::handle funding_spread, nb::handle credit_index,
                      nb::handle funding_spread_curve, nb::handle funding_index, nb::handle variation_margin,
                      nb::handle counterparty_threshold, nb::handle own_threshold,
                      nb::handle minimum_transfer_amount) {
              PyCsaTerms p;
              CsaTerms& t = p.terms;
              // The order of these reads decides which error a caller sees first. With both a bad
              // recovery and a bad collateral_index, recovery is the one reported, because the
              // plain numbers and the flag are read before the curve, the indices and the
              // currency.
              t.credit_spread = float_arg(credit_spread, "credit_spread");
              t.recovery = float_arg(recovery, "recovery");
              t.funding_spread = float_arg(funding_spread, "funding_spread");
              t.variation_margin = bool_arg(variation_margin, "variation_margin");
              t.counterparty_threshold = float_arg(counterparty_threshold, "counterparty_threshold");
              t.own_threshold = float_arg(own_threshold, "own_threshold");
              t.minimum_transfer_amount = float_arg(minimum_transfer_amount, "minimum_transfer_amount");
              // None leaves the optional empty, which the property and the repr read as "no
              // curve". The two optional indices further down follow the same rule.
              if (!funding_spread_curve.is_none()) t.funding_spread_curve = market::curves::extract_zero_curve(funding_spread_curve);
              t.collateral_index = conversion::extract_market_index(collateral_index);
              t.collateral_currency = conversion::extract_currency(collateral_currency);
              if (!funding_index.is_none()) t.funding_index = conversion::extract_market_index(funding_index);
              if (!credit_index.is_none()) t.credit_index = conversion::extract_market_index(credit_index);
              // Comes last because it needs the terms complete. A refusal raises here, before any
              // Python object holds the terms.
              errors::unwrap(t.validate());
              return p;
          }),
          nb::arg("collateral_index").none(), nb::arg("collateral_currency").none(), nb::arg("credit_spread").none(),
          nb::arg("recovery").none(), nb::arg("funding_spread").none() = nb::float_(0.0),
          nb::arg("credit_index").none() = nb::none(), nb::arg("funding_spread_curve").none() = nb::none(),
          nb::arg("funding_index").none() = nb::none(), nb::arg("variation_margin").none() = nb::bool_(false),
          nb::arg("counterparty_threshold").none() = nb::float_(0.0), nb::arg("own_threshold").none() = nb::float_(0.0),
          nb::arg("minimum_transfer_amount").none() = nb::float_(0.0));
    c.def_prop_ro("collateral_index", [](const PyCsaTerms& s) { return index_object(s.terms.collateral_index); });
    c.def_prop_ro("collateral_currency", [](const PyCsaTerms& s) {
        nb::object o = nb::steal(enums::Currency::from_engine_object(s.terms.collateral_currency.code()));
        if (!o) throw nb::python_error();
        return o;
    });
    c.def_prop_ro("credit_spread", [](const PyCsaTerms& s) { return s.terms.credit_spread; });
    c.def_prop_ro("recovery", [](const PyCsaTerms& s) { return s.terms.recovery; });
    c.def_prop_ro("funding_spread", [](const PyCsaTerms& s) { return s.terms.funding_spread; });
    c.def_prop_ro("credit_index", [](const PyCsaTerms& s) { return optional_index(s.terms.credit_index); });
    c.def_prop_ro("funding_index", [](const PyCsaTerms& s) { return optional_index(s.terms.funding_index); });
    c.def_prop_ro("funding_spread_curve", [](const PyCsaTerms& s) -> nb::object {
        if (!s.terms.funding_spread_curve) return nb::none();
        // Called for its effect: the curve class has to be registered with nanobind before the
        // cast, which otherwise finds no Python type for the value.
        market::curves::zero_curve_type();
        return nb::cast(market::curves::PyZeroRateTermStructure{*s.terms.funding_spread_curve});
    }, "The reusable zero-rate spread curve, or `None` when absent.");
    c.def_prop_ro("variation_margin", [](const PyCsaTerms& s) { return s.terms.variation_margin; });
    c.def_prop_ro("counterparty_threshold", [](const PyCsaTerms& s) { return s.terms.counterparty_threshold; });
    c.def_prop_ro("own_threshold", [](const PyCsaTerms& s) { return s.terms.own_threshold; });
    c.def_prop_ro("minimum_transfer_amount", [](const PyCsaTerms& s) { return s.terms.minimum_transfer_amount; });
    c.def_static("from_dict", [](nb::handle obj) {
        PyCsaTerms p{conversion::from_py<CsaTerms>(obj, "csa terms")};
        // The same check as in the constructor, so neither way of making the terms skips
        // validation.
        errors::unwrap(p.terms.validate());
        return p;
    }, nb::arg("obj").none(), "Builds CSA terms from a dict.");
    c.def("__repr__", [](const PyCsaTerms& s) { return csa_repr(s.terms); });
    return registry::finish(c, registry::Construction::New);
}

nb::handle register_xva_config() {
    nb::class_<PyXvaConfig> c(registry::scope(), "XvaConfig", "XVA engine configuration (models, paths, seed, frequency).");
    c.def_static("from_dict", [](nb::handle obj) { return PyXvaConfig{conversion::from_py<XvaEngineConfig>(obj, "xva config")}; },
                 nb::arg("obj").none(), "Builds the configuration from a dict.");
    c.def("__repr__", [](const PyXvaConfig& s) {
        return format("XvaConfig(n_paths={}, seed={}, models={})", s.config.n_paths, s.config.seed,
                      s.config.model_configs.size());
    });
    // No constructor is defined on this class, so the text shows a caller the dict form to use,
    // with a complete example.
    return registry::finish_made_elsewhere(
        c, "an XvaConfig is made from its dict form, such as XvaConfig.from_dict({\"model_configs\": "
           "[{\"market_index\": \"ESTR\", \"lambda\": 0.03, \"parameter_source\": {\"Fixed\": {\"sigma\": "
           "0.01}}}], \"n_paths\": 64, \"seed\": 5, \"frequency\": \"Quarterly\"})");
}

nb::handle register_netting_set() {
    nb::class_<PyNettingSet> c(registry::scope(), "NettingSet",
                               "NettingSet(name, trades, csa)\n--\n\n"
                               "A group of trades under a single netting agreement (one client),\n"
                               "carrying the client's [`CsaTerms`].");
    // The name and the csa are checked before the trades are touched, so a wrong csa is reported
    // without consuming a generator. If a trade fails midway, the half-filled local set is
    // destroyed, which drops the references taken so far.
    c.def(nb::new_([](nb::handle name, nb::handle trades, nb::handle csa) {
              if (!PyUnicode_Check(name.ptr())) argument_error("name", "str", name);
              PyNettingSet s;
              s.name = conversion::text_arg(name);
              const PyCsaTerms* terms = held_csa_terms(csa);
              if (!terms) argument_error("csa", "CsaTerms", csa);
              s.csa = terms->terms;
              // Any iterable will do, a generator included, since the trades are walked only once.
              nb::object it = nb::steal(PyObject_GetIter(trades.ptr()));
              if (!it) {
                  // Python's own "not iterable" error is cleared, so that the one raised next
                  // names the argument.
                  errors::discard_error();
                  argument_error("trades", "an iterable of Trade objects", trades);
              }
              // Each item comes as a new reference, which steal takes over. A null ends the loop
              // both when the items run out and when the iterator raises.
              while (PyObject* item = PyIter_Next(it.ptr())) {
                  nb::object trade = nb::steal(item);
                  // An unsupported product or a failing bridge refuses the set now.
                  for (auto& claim : trade_claims(trade)) s.claims.push_back(std::move(claim));
                  // Pushed even for a trade without claims, to keep one end per trade. Trades with
                  // 2, 0 and 3 claims give the ends 2, 2 and 5, so the second trade's range is
                  // empty and the third's runs from 2 up to but not including 5.
                  s.claim_ends.push_back(s.claims.size());
                  // The move empties the local object, so it has to follow the claims call that
                  // reads it.
                  s.trades.push_back(std::move(trade));
              }
              // Tells an iterator that raised from one that finished; without it a failing
              // generator would give a set with only the trades seen before the failure.
              if (PyErr_Occurred()) throw nb::python_error();
              return s;
          }),
          nb::arg("name").none(), nb::arg("trades").none(), nb::arg("csa").none());
    c.def_prop_ro("name", [](const PyNettingSet& s) { return s.name; });
    c.def("__len__", [](const PyNettingSet& s) { return s.trades.size(); });
    c.def("__repr__", [](const PyNettingSet& s) { return format("NettingSet(name='{}', trades={})", s.name, s.trades.size()); });
    return registry::finish(c, registry::Construction::New);
}

nb::object float_list(const std::vector<double>& values) {
    nb::list out;
    for (double v : values) out.append(nb::float_(v));
    return out;
}

nb::object exposure_frame(const PyExposureProfile& p) {
    nb::list dates;
    // Dates go out as the text stored in the profile, not as date objects.
    for (const auto& d : p.dates) dates.append(nb::str(d.c_str()));
    return conversion::dataframe({{"date", dates}, {"epe", float_list(p.epe)}, {"ene", float_list(p.ene)},
                                  {"ee", float_list(p.ee)}});
}

nb::handle register_exposure_profile() {
    nb::class_<PyExposureProfile> c(registry::scope(), "ExposureProfile",
                                    "Per-netting-set exposure profile (EPE / ENE / EE by date).");
    c.def_prop_ro("netting_set", [](const PyExposureProfile& s) { return s.netting_set; });
    c.def("to_dataframe", [](const PyExposureProfile& s) { return exposure_frame(s); },
          "Exposure profile as a DataFrame with columns date/epe/ene/ee.");
    c.def("__repr__", [](const PyExposureProfile& s) {
        return format("ExposureProfile(netting_set='{}', dates={})", s.netting_set, s.dates.size());
    });
    return registry::finish_made_elsewhere(
        c, "ExposureProfile objects are the exposures of an XVA run: context.run_xva(config, netting_sets).exposures");
}

nb::handle register_xva_result() {
    nb::class_<PyXvaResult> c(registry::scope(), "XvaResult", "Result of an XVA engine run.");
    c.def_prop_ro("xva_values", [](const PyXvaResult& s) {
        nb::list sets, measures, values;
        // The three lists grow together, one entry each per value, so position i in each belongs
        // to the same row.
        for (const auto& v : s.values) {
            sets.append(nb::str(v.netting_set.c_str()));
            measures.append(nb::str(v.measure.c_str()));
            values.append(nb::float_(v.value));
        }
        return conversion::dataframe({{"netting_set", sets}, {"measure", measures}, {"value", values}});
    }, "XVA values as a DataFrame with columns netting_set/measure/value.");
    c.def_prop_ro("sensitivities", [](const PyXvaResult& s) {
        nb::list parameters, values;
        // Rows keep the order of the stored list, which result_of has already sorted; nothing is
        // sorted here.
        for (const auto& [p, v] : s.sensitivities) {
            parameters.append(nb::str(p.c_str()));
            values.append(nb::float_(v));
        }
        return conversion::dataframe({{"parameter", parameters}, {"value", values}});
    }, "XVA sensitivities as a DataFrame with columns parameter/value, sorted by parameter.\n\n"
       "Parameters of the aggregators carry the netting-set name as a prefix, as in\n"
       "\"clientA.CVA.credit_spread\".");
    c.def_prop_ro("exposures", [](const PyXvaResult& s) {
        // Each profile is copied into its object: the copies' size is the need an allocation failing names.
        double copies = 0.0;
        for (const auto& p : s.exposures) {
            // The length of epe stands for ene and ee as well. A profile of 100 dates counts 3 *
            // 100 * 8 = 2400 bytes for its numbers, plus the texts.
            copies += static_cast<double>(p.netting_set.capacity() + 3 * p.epe.size() * sizeof(double));
            for (const auto& d : p.dates) copies += static_cast<double>(sizeof(std::string) + d.capacity());
        }
        // Stated before the first profile is copied, since a need given later could not be named
        // by an earlier failure.
        utils::memorybudget::state_for_call(copies);
        nb::list out;
        // Registers the class on first use, because the objects appended below are instances of
        // it.
        exposure_profile_type();
        for (const auto& p : s.exposures) out.append(conversion::copied_object(p));
        return out;
    }, "Per-netting-set exposure profiles.");
    c.def("__repr__", [](const PyXvaResult& s) {
        return format("XvaResult(xva_values={}, exposures={})", s.values.size(), s.exposures.size());
    });
    return registry::finish_made_elsewhere(
        c, "an XvaResult is what an XVA run returns: context.run_xva(config, netting_sets)");
}

}  // namespace

// The class is registered on the first call and the handle reused afterwards. If registration
// throws, the static stays uninitialised and the next call tries again. The four functions below
// work the same way.
nb::handle csa_terms_type() {
    static nb::handle type = register_csa_terms();
    return type;
}
nb::handle xva_config_type() {
    static nb::handle type = register_xva_config();
    return type;
}
nb::handle netting_set_type() {
    static nb::handle type = register_netting_set();
    return type;
}
nb::handle exposure_profile_type() {
    static nb::handle type = register_exposure_profile();
    return type;
}
nb::handle xva_result_type() {
    static nb::handle type = register_xva_result();
    return type;
}

// The type test comes first because a failed cast would throw, while callers want a null they can
// turn into their own message. The pointer leads into the Python object, so it is valid only while
// the caller keeps that object alive.
const PyCsaTerms* held_csa_terms(nb::handle obj) {
    if (!nb::isinstance(obj, csa_terms_type())) return nullptr;
    return &nb::cast<const PyCsaTerms&>(obj);
}
const PyXvaConfig* held_xva_config(nb::handle obj) {
    if (!nb::isinstance(obj, xva_config_type())) return nullptr;
    return &nb::cast<const PyXvaConfig&>(obj);
}
const PyNettingSet* held_netting_set(nb::handle obj) {
    if (!nb::isinstance(obj, netting_set_type())) return nullptr;
    return &nb::cast<const PyNettingSet&>(obj);
}

// Builds a result that owns plain strings and numbers, with one exposure profile per cube in the
// engine's order. No Python object is made here; make_result does that afterwards.
PyXvaResult result_of(const marivel::xva::visitors::exposureevaluator::ExposureResult& result) {
    PyXvaResult r;
    for (const auto& cube : result.cubes) {
        PyExposureProfile p;
        p.netting_set = cube.netting_set;
        for (const auto& d : cube.dates) p.dates.push_back(d.to_string());
        // Held in a local of its own so that its three vectors can be moved into the profile
        // instead of copied.
        auto profiles = cube.exposure_profiles();
        p.epe = std::move(profiles.epe);
        p.ene = std::move(profiles.ene);
        p.ee = std::move(profiles.ee);
        r.exposures.push_back(std::move(p));
    }
    r.values = result.values;
    r.sensitivities = result.sensitivities;
    // Names compare character by character, so "client10.CVA" comes before "client2.CVA". Entries
    // with the same name keep the order the engine gave them.
    std::stable_sort(r.sensitivities.begin(), r.sensitivities.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return r;
}

// Registers the class before the cast, which needs a known type. The result is taken by value and
// moved on, so a caller that moves it in avoids copying the exposure lists.
nb::object make_result(PyXvaResult result) {
    xva_result_type();
    return nb::cast(std::move(result));
}

MARIVEL_REGISTER_CLASS(XvaConfig, xva_config_type);
MARIVEL_REGISTER_CLASS(CsaTerms, csa_terms_type);
MARIVEL_REGISTER_CLASS(NettingSet, netting_set_type);
MARIVEL_REGISTER_CLASS(XvaResult, xva_result_type);
MARIVEL_REGISTER_CLASS(ExposureProfile, exposure_profile_type);

}  // namespace marivel::python::pyxva
