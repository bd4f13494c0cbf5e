// The six configuration wrappers: dict and list-of-dict reading, to_dict, mapping-style access and repr,
// the typed constructor and `composite` of CurveConfiguration, and `PricerConfiguration.loan`.
#include "market/configurations.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dictaccess.hpp"
#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "common/representation.hpp"
#include "lib/registry.hpp"
#include "utils/format.hpp"

namespace marivel::python::market::configurations {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace representation = common::representation;
namespace registry = lib::registry;
namespace ser = utils::serialization;
using indices::marketindex::MarketIndex;

namespace {

// Only declared, so a configuration type without a specialisation fails to compile. `name` is the
// Python class name, `label` the wording used in error messages, and `made_by` an example call
// shown when somebody calls the class itself.
template <class Config>
struct Traits;
// Has no made_by: this class has a constructor, and register_type reads made_by only in the branch
// for the classes without one.
template <>
struct Traits<CurveConfig> {
    static constexpr const char* name = "CurveConfiguration";
    static constexpr const char* label = "curve configuration";
};
template <>
struct Traits<CreditCurveConfig> {
    static constexpr const char* name = "CreditCurveConfiguration";
    static constexpr const char* label = "credit curve configuration";
    // Shown word for word in the Python error raised when the class is called, so it has to remain
    // a call that from_dict accepts.
    static constexpr const char* made_by =
        "CreditCurveConfiguration.from_dict({\"market_index\": {\"Credit\": \"ACME\"}, "
        "\"currency\": \"USD\", \"discount_index\": \"SOFR\", \"recovery\": 0.4, "
        "\"quotes\": [\"cds_ACME_USD_1Y\"]})";
};
template <>
struct Traits<SurfaceConfig> {
    static constexpr const char* name = "VolatilitySurfaceConfiguration";
    static constexpr const char* label = "volatility surface configuration";
    static constexpr const char* made_by =
        "VolatilitySurfaceConfiguration.from_dict({\"market_index\": \"EURIBOR6m\", "
        "\"quotes\": [\"capletfloorlet_EUR_EURIBOR6m_6M_1Y_Absolute_0.02_Straddle_Black\"]})";
};
template <>
struct Traits<CubeConfig> {
    static constexpr const char* name = "VolatilityCubeConfiguration";
    static constexpr const char* label = "volatility cube configuration";
    static constexpr const char* made_by =
        "VolatilityCubeConfiguration.from_dict({\"market_index\": \"EURIBOR6m\", "
        "\"quotes\": [\"swaption_EUR_EURIBOR6m_1Y_5Y_ATM_Normal\"], "
        "\"volatility_type\": \"Normal\"})";
};
template <>
struct Traits<PricerConfig> {
    static constexpr const char* name = "PricerConfiguration";
    static constexpr const char* label = "pricer configuration";
    // Mentions `loan` as well, because this class has a second static maker besides the dict form.
    static constexpr const char* made_by =
        "PricerConfiguration.from_dict({\"instrument_type\": \"Swap\", "
        "\"pricer\": \"DiscountedCashflow\"}) (a loan's: PricerConfiguration.loan())";
};
template <>
struct Traits<SimulationConfig> {
    static constexpr const char* name = "SimulationConfiguration";
    static constexpr const char* label = "simulation configuration";
    static constexpr const char* made_by =
        "SimulationConfiguration.from_dict({\"market_index\": \"ESTR\", \"horizon\": \"5Y\", "
        "\"model\": {\"Lgm\": {\"lambda\": 0.03, "
        "\"parameter_source\": {\"Fixed\": {\"sigma\": 0.01}}}}})";
};

// One configuration from one JSON value; a misfit is "invalid {label}: {reason}" without a field path.
template <class Config>
Config read_json(const nlohmann::json& j) {
    auto r = ser::from_json<Config>(j);
    // For a curve whose reason reads "unknown field" the message is "invalid curve configuration:
    // unknown field".
    if (!r)
        errors::raise(errors::native(
            MVError::deserialization(format("invalid {}: {}", Traits<Config>::label, r.error().message()))));
    // Reached only with a value present, since errors::raise does not return; the value is moved
    // out because `r` ends here.
    return std::move(r).value();
}

// Accepts three shapes: a list, a dict with exactly one entry whose value is a list, or one
// configuration. So {"curves": [a, b]} gives two objects whatever the key is called, while a dict
// with two or more entries is read as a single configuration.
template <class Config>
nb::list from_dict_list(nb::handle obj) {
    auto value = conversion::from_py<nlohmann::json>(obj, Traits<Config>::label);
    // Declared after `value`, so its destructor runs first, while `value` still exists. `items`
    // below points into `value` and owns nothing.
    const ser::Dismantled<nlohmann::json> value_freed(value);
    const nlohmann::json* items = nullptr;
    if (value.is_array()) items = &value;
    else if (value.is_object() && value.size() == 1 && value.begin()->is_array()) items = &*value.begin();
    nb::list out;
    // Neither a list nor a wrapped list: the whole value is taken as one configuration, and
    // read_json decides whether it fits. The result is still a list, of length one.
    if (!items) {
        out.append(make<Config>(read_json<Config>(value)));
        return out;
    }
    // Every element is read before any object is made, so a misfit anywhere returns nothing.
    std::vector<Config> configs;
    configs.reserve(items->size());
    for (const auto& item : *items) configs.push_back(read_json<Config>(item));
    // Keeps the input order, and an empty input list gives an empty Python list. Each
    // configuration is moved into its wrapper, as `configs` is not used again.
    for (auto& c : configs) out.append(make<Config>(std::move(c)));
    return out;
}

// Accepts True and False alone: 1, 0 and None raise an invalid type error that names `path`. There
// are only two bool objects and bool cannot be subclassed, so comparing with Py_True settles the
// value.
bool flag(nb::handle obj, const char* path) {
    if (!PyBool_Check(obj.ptr())) errors::raise(errors::invalid_type(obj, "bool", path));
    return obj.ptr() == Py_True;
}

// Turns the `quotes` argument into strings. None means no quotes and gives an empty vector, just
// as an empty sequence does.
std::vector<std::string> quote_texts(nb::handle obj) {
    if (obj.is_none()) return {};
    // A str is itself a sequence, so without this test "abc" would be read as the three quotes
    // "a", "b" and "c". Sets and dicts do not count as sequences here and are refused too.
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
        errors::raise(errors::invalid_type(obj, "sequence of strings", "quotes"));
    // Gives back the same list or tuple with a new reference, or a new list built from another
    // kind of sequence. `fast` owns that reference and has to outlive the loop, whose items are
    // borrowed from it.
    nb::object fast = nb::steal(PySequence_Fast(obj.ptr(), "expected a sequence"));
    // Null means that reading the caller's sequence raised; that pending exception is passed on as
    // it is.
    if (!fast) throw nb::python_error();
    std::vector<std::string> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item(PySequence_Fast_GET_ITEM(fast.ptr(), i));
        // The first element that is not a str ends the reading. The error names the field, not the
        // position of the element.
        if (!PyUnicode_Check(item.ptr())) errors::raise(errors::invalid_type(item, "str", "quotes"));
        out.push_back(conversion::text_arg(item));
    }
    return out;
}

// For CurveConfig this gives "Wrapper around MvCurveConfiguration. Guide: docs/guide/markets.md."
template <class Config>
std::string doc_text() {
    return format("Wrapper around Mv{}. Guide: docs/guide/markets.md.", Traits<Config>::name);
}

// Defines the Python class for one configuration type: the dict methods for every type, then a
// constructor or static maker where the type has one, and the registry's completion last. type_of
// calls it from the initialiser of a static, so each type is defined once.
template <class Config>
nb::handle register_type() {
    using Py = Held<Config>;
    // The doc text must outlive the class: kept in a static per type.
    static std::string doc;
    // Only the curve has a text signature, because only it has a constructor. The signature is
    // written by hand and must agree with the nb::arg names and defaults further down.
    if constexpr (std::is_same_v<Config, CurveConfig>)
        doc = "CurveConfiguration(market_index, quotes=None, day_counter=None, interpolator=None, "
              "enable_extrapolation=True)\n--\n\n" + doc_text<Config>();
    else
        doc = doc_text<Config>();
    // The class receives a pointer into `doc`, so `doc` must not be assigned again after this
    // line. is_final stops Python code from subclassing the wrapper.
    nb::class_<Py> c(registry::scope(), Traits<Config>::name, doc.c_str(), nb::is_final());
    // .none() lets None through to from_py, so the library's own conversion answers for it rather
    // than nanobind's argument matching.
    c.def_static(
        "from_dict",
        [](nb::handle obj) { return Py{conversion::from_py<Config>(obj, Traits<Config>::label)}; },
        nb::arg("obj").none(), "Builds a single configuration from a dict.");
    c.def_static("from_dict_list", &from_dict_list<Config>, nb::arg("obj").none(),
                 "Builds configurations from a list, single dict, or wrapped list.");
    c.def("to_dict", [](const Py& self) { return representation::to_dict(self.config); },
          "Returns the configuration as a dict.");
    common::dictaccess::define(c);

    if constexpr (std::is_same_v<Config, CurveConfig>) {
        c.def(nb::new_([](nb::handle market_index, nb::handle quotes, nb::handle day_counter,
                          nb::handle interpolator, nb::handle enable_extrapolation) {
                  CurveConfig cfg;
                  // The order of these steps decides which error is seen when several arguments
                  // are wrong: quotes first, then the flag, then the market index, the day counter
                  // and the interpolator.
                  cfg.quotes = quote_texts(quotes);
                  // None is admitted by the argument list but refused by flag(), which reports it
                  // as an invalid type under this field's name.
                  cfg.enable_extrapolation = flag(enable_extrapolation, "enable_extrapolation");
                  cfg.market_index = conversion::extract_market_index(market_index);
                  // None leaves the member as a default CurveConfig has it; the same holds for the
                  // interpolator.
                  if (!day_counter.is_none()) cfg.day_counter = conversion::extract_day_counter(day_counter);
                  if (!interpolator.is_none()) cfg.interpolator = conversion::extract_interpolator(interpolator);
                  return Py{std::move(cfg)};
              }),
              nb::arg("market_index"), nb::arg("quotes").none() = nb::none(),
              nb::arg("day_counter").none() = nb::none(), nb::arg("interpolator").none() = nb::none(),
              nb::arg("enable_extrapolation").none() = nb::bool_(true));
        c.def_static(
            "composite",
            [](nb::handle market_index, nb::handle base_index, nb::handle spread_index) {
                // The three conversions are separate statements because C++ does not fix the order
                // in which call arguments are evaluated. This way the first misfit from left to
                // right is the one reported.
                MarketIndex m = conversion::extract_market_index(market_index);
                MarketIndex b = conversion::extract_market_index(base_index);
                MarketIndex s = conversion::extract_market_index(spread_index);
                return Py{CurveConfig::composite(std::move(m), std::move(b), std::move(s))};
            },
            nb::arg("market_index"), nb::arg("base_index"), nb::arg("spread_index"),
            "A curve whose discount factors are those of the base curve times those of the spread curve.");
    }
    if constexpr (std::is_same_v<Config, PricerConfig>) {
        c.def_static(
            "loan",
            [](nb::handle refinancing_benchmark_index, nb::handle rebuild_amortization_for_fair_rate) {
                core::pricerconfiguration::LoanPricerSettings settings;
                // Checked before the index, so a wrong flag is reported first when both arguments
                // are wrong.
                settings.rebuild_amortization_for_fair_rate =
                    flag(rebuild_amortization_for_fair_rate, "rebuild_amortization_for_fair_rate");
                // Without a benchmark index the setting stays as LoanPricerSettings initialises
                // it.
                if (!refinancing_benchmark_index.is_none())
                    settings.refinancing_benchmark_index = conversion::extract_market_index(refinancing_benchmark_index);
                PricerConfig cfg;
                // The instrument type and the pricer's settings are separate fields, so both are
                // set here to describe a loan.
                cfg.instrument_type = core::pricerconfiguration::InstrumentType::Loan;
                cfg.pricer.value = std::move(settings);
                return Py{std::move(cfg)};
            },
            nb::arg("refinancing_benchmark_index").none() = nb::none(),
            nb::arg("rebuild_amortization_for_fair_rate").none() = nb::bool_(false),
            "The loan pricer's configuration: an optional refinancing benchmark index and whether fair-rate "
            "trials rebuild the amortisation.");
    }
    // Completion comes after all the definitions above. Calling one of the other five classes
    // raises an error that opens with the text built here, for instance "a PricerConfiguration is
    // made from its dict form, such as PricerConfiguration.from_dict(...)".
    if constexpr (std::is_same_v<Config, CurveConfig>) return registry::finish(c, registry::Construction::New);
    else
        return registry::finish_made_elsewhere(
            c, format("a {} is made from its dict form, such as {}", Traits<Config>::name, Traits<Config>::made_by));
}

}  // namespace

// Each Config has its own static, so its class is built on the first request and shared from then
// on, whether that request comes from the registry, from extract or from make.
template <class Config>
nb::handle type_of() {
    static nb::handle type = register_type<Config>();
    return type;
}

// Returns a copy of the held configuration, so the caller can change it without touching the
// Python object. Only the wrapper is accepted: a plain dict raises an invalid type error naming
// the expected class.
template <class Config>
Config extract(nb::handle obj) {
    if (!nb::isinstance(obj, type_of<Config>())) errors::raise(errors::invalid_type(obj, Traits<Config>::name));
    return nb::cast<const Held<Config>&>(obj).config;
}

template <class Config>
nb::object make(Config config) {
    // Called for its effect: nb::cast can wrap Held<Config> only once its class is bound, and make
    // may run before anything else has asked for the type.
    type_of<Config>();
    return nb::cast(Held<Config>{std::move(config)});
}

// The three templates are defined in this source file, so other sources can link only to the
// instantiations emitted here. A new configuration type needs a line below as well as its Traits
// and its registration.
#define MARIVEL_CONFIGURATION(Config)                      \
    template nb::handle type_of<Config>();                 \
    template Config extract<Config>(nb::handle);           \
    template nb::object make<Config>(Config);
MARIVEL_CONFIGURATION(CurveConfig)
MARIVEL_CONFIGURATION(CreditCurveConfig)
MARIVEL_CONFIGURATION(SurfaceConfig)
MARIVEL_CONFIGURATION(CubeConfig)
MARIVEL_CONFIGURATION(PricerConfig)
MARIVEL_CONFIGURATION(SimulationConfig)
#undef MARIVEL_CONFIGURATION

namespace {
// These six match the registry's TypeGetter shape, no arguments and a handle returned.
// Registration passes only their address, so the class is built when the getter is first called.
nb::handle curve_configuration_type() { return type_of<CurveConfig>(); }
nb::handle credit_curve_configuration_type() { return type_of<CreditCurveConfig>(); }
nb::handle surface_configuration_type() { return type_of<SurfaceConfig>(); }
nb::handle cube_configuration_type() { return type_of<CubeConfig>(); }
nb::handle pricer_configuration_type() { return type_of<PricerConfig>(); }
nb::handle simulation_configuration_type() { return type_of<SimulationConfig>(); }
}  // namespace

// The first argument is used twice: as text it is the Python name, which should match Traits::name
// and must appear in the registration order, and it also forms the name of the static. The
// registrars are constructed when the library loads, before any class is built.
MARIVEL_REGISTER_CLASS(CurveConfiguration, curve_configuration_type);
MARIVEL_REGISTER_CLASS(CreditCurveConfiguration, credit_curve_configuration_type);
MARIVEL_REGISTER_CLASS(VolatilitySurfaceConfiguration, surface_configuration_type);
MARIVEL_REGISTER_CLASS(VolatilityCubeConfiguration, cube_configuration_type);
MARIVEL_REGISTER_CLASS(PricerConfiguration, pricer_configuration_type);
MARIVEL_REGISTER_CLASS(SimulationConfiguration, simulation_configuration_type);

}  // namespace marivel::python::market::configurations

namespace marivel::python::common::conversion {
// Explicit instantiations have to stand in a namespace that encloses their template, which is why
// this block reopens common::conversion. from_dict calls the one for its own Config.
template market::configurations::CurveConfig
from_py<market::configurations::CurveConfig>(nb::handle, std::string_view);
template market::configurations::CreditCurveConfig
from_py<market::configurations::CreditCurveConfig>(nb::handle, std::string_view);
template market::configurations::SurfaceConfig
from_py<market::configurations::SurfaceConfig>(nb::handle, std::string_view);
template market::configurations::CubeConfig
from_py<market::configurations::CubeConfig>(nb::handle, std::string_view);
template market::configurations::PricerConfig
from_py<market::configurations::PricerConfig>(nb::handle, std::string_view);
template market::configurations::SimulationConfig
from_py<market::configurations::SimulationConfig>(nb::handle, std::string_view);
// The pricer configuration is the only one of the six instantiated for to_py here.
template nb::object to_py<market::configurations::PricerConfig>(const market::configurations::PricerConfig&);
}  // namespace marivel::python::common::conversion

namespace marivel::python::common::representation {
// One for each of the six types; the to_dict method defined in register_type calls the one for its
// own Config.
template nb::object to_dict<market::configurations::CurveConfig>(const market::configurations::CurveConfig&);
template nb::object to_dict<market::configurations::CreditCurveConfig>(
    const market::configurations::CreditCurveConfig&);
template nb::object to_dict<market::configurations::SurfaceConfig>(const market::configurations::SurfaceConfig&);
template nb::object to_dict<market::configurations::CubeConfig>(const market::configurations::CubeConfig&);
template nb::object to_dict<market::configurations::PricerConfig>(const market::configurations::PricerConfig&);
template nb::object to_dict<market::configurations::SimulationConfig>(
    const market::configurations::SimulationConfig&);
}  // namespace marivel::python::common::representation
