// Read-only views of constructed market data. A view holds the element by shared handle, so it keeps
// answering with the element as built after the context has dropped it or its scenario has ended.
#include <algorithm>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <variant>
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "common/conversion.hpp"
#include "common/dataframe.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/floatread.hpp"
#include "common/interrupt.hpp"
#include "core/elements/curveelement.hpp"
#include "lib/registry.hpp"
#include "market/views.hpp"
#include "rates/yieldtermstructure/compositetermstructure.hpp"
#include "simulations/generatedsimulation.hpp"
#include "volatility/interpolatedvolatilitycube.hpp"
#include "volatility/interpolatedvolatilitysurface.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "time/pydate.hpp"
#include "utils/format.hpp"
#include "utils/workmeter.hpp"

namespace marivel::python::market::views {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using core::elements::curveelement::DiscountCurveElement;
using core::elements::montecarlosimulationelement::MonteCarloSimulationElement;
using core::elements::volatilitycubelement::VolatilityCubeElement;
using core::elements::volatilitysurfaceelement::VolatilitySurfaceElement;

namespace {

// Pairs a curve element with the id of the thread that made the view. The default initialiser runs
// when discount_curve_view builds the struct, and a later move or copy carries the stored id along
// instead of reading it again.
struct PyDiscountCurve {
    DiscountCurveElement element;
    unsigned long thread = PyThread_get_thread_ident();
};

// Compares the stored id with the calling thread's and raises a binding error naming the class
// when they differ.
void check_thread(unsigned long thread, const char* cls) {
    if (thread != PyThread_get_thread_ident())
        errors::raise(errors::binding_error(format("{} objects can only be used on the thread that created them", cls)));
}

// Hands back its own argument, so a getter can check the thread and reach the element in one
// expression. Each member bound on the Python class goes through it before touching the curve; a
// new member must do the same.
const PyDiscountCurve& curve_view(const PyDiscountCurve& v) {
    check_thread(v.thread, "DiscountCurve");
    return v;
}

// Takes over a new reference. A null pointer must come with a Python error already set, because
// python_error picks up the pending one.
nb::object owned_member(PyObject* made) {
    nb::object o = nb::steal(made);
    if (!o) throw nb::python_error();
    return o;
}

// Works on whatever pillars() returns, as long as it tests as a bool and dereferences to label and
// value pairs. With no pillars both lists stay empty and the result is a frame with the two
// columns and no rows.
template <class List>
nb::object pillar_frame(const List& pillars) {
    nb::list labels, values;
    if (pillars)
        for (const auto& [label, value] : *pillars) {
            // The length is passed along with the pointer, so the label need not end in a null
            // character.
            labels.append(nb::str(label.data(), label.size()));
            values.append(nb::float_(value->value()));
        }
    return conversion::dataframe({{"label", labels}, {"value", values}});
}

// Builds the class on the first call and returns the same handle afterwards. If the lambda throws,
// the static stays unset and the next call runs it again.
nb::handle discount_curve_type() {
    static nb::handle type = [] {
        nb::class_<PyDiscountCurve> c(registry::scope(), "DiscountCurve",
                                      "A discount curve constructed by a pricing context (read-only).", nb::is_final());
        c.def_prop_ro(
            "market_index",
            [](const PyDiscountCurve& v) {
                // from_engine_object gives a raw pointer, so owned_member takes the reference and
                // turns null into an exception.
                return owned_member(common::enums::MarketIndex::from_engine_object(curve_view(v).element.market_index));
            },
            "The curve's market index.");
        c.def_prop_ro(
            "reference_date",
            [](const PyDiscountCurve& v) { return pytime::date_object(curve_view(v).element.curve()->reference_date()); },
            "Time 0 of the curve.");
        c.def_prop_ro(
            "day_counter",
            [](const PyDiscountCurve& v) {
                return owned_member(common::enums::DayCounter::from_engine_object(curve_view(v).element.curve()->day_counter()));
            },
            "The curve's day counter.");
        // Marking the argument with none() lets None through to extract_date, which then decides
        // what to do with it, rather than having the call refused during argument matching.
        c.def(
            "discount_factor",
            [](const PyDiscountCurve& v, nb::handle date) {
                // The thread is checked before the date is converted, so a call from a foreign
                // thread reports that even when the date is bad too.
                const auto& view = curve_view(v);
                const auto d = conversion::extract_date(date);
                // unwrap turns an engine failure into a raised error; value() then reduces the
                // result to the plain number handed to Python.
                return errors::unwrap(view.element.curve()->discount_factor(d)).value();
            },
            nb::arg("date").none(), "Discount factor at a date.");
        c.def(
            "forward_rate",
            [](const PyDiscountCurve& v, nb::handle start, nb::handle end, nb::handle compounding,
               nb::handle frequency) {
                // Arguments are converted in the order compounding, frequency, start, end. When
                // several are bad, the first in that order is the one reported: a bad compounding
                // hides a bad start date.
                const auto& view = curve_view(v);
                const auto comp = compounding.is_none() ? rates::compounding::Compounding::Simple
                                                        : conversion::extract_compounding(compounding);
                const auto freq =
                    frequency.is_none() ? time::enums::Frequency::Annual : conversion::extract_frequency(frequency);
                const auto a = conversion::extract_date(start);
                const auto b = conversion::extract_date(end);
                return errors::unwrap(view.element.curve()->forward_rate(a, b, comp, freq)).value();
            },
            nb::arg("start").none(), nb::arg("end").none(), nb::arg("compounding").none() = nb::none(),
            nb::arg("frequency").none() = nb::none(),
            "Forward rate between two dates; Simple compounding and Annual frequency unless given.");
        c.def(
            "nodes",
            [](const PyDiscountCurve& v) {
                const auto& view = curve_view(v);
                // The lists hold Python objects made from the nodes, so they stay valid after the
                // curve handle below is gone.
                nb::list dates, factors;
                {
                    // The handle lives in a local while the nodes are read, and the enclosing
                    // block drops it before the DataFrame is built.
                    auto curve = view.element.curve();
                    // A curve that gives no nodes skips the loop, leaving a frame with both
                    // columns and no rows.
                    if (auto nodes = curve->nodes())
                        for (const auto& [d, df] : *nodes) {
                            const std::string text = d.to_string();
                            dates.append(nb::str(text.data(), text.size()));
                            factors.append(nb::float_(df.value()));
                        }
                }
                return conversion::dataframe({{"date", dates}, {"discount_factor", factors}});
            },
            "The curve's own nodes as a DataFrame: date (ISO text), discount_factor; none for composite curves.");
        c.def(
            "pillars",
            [](const PyDiscountCurve& v) {
                const auto& view = curve_view(v);
                // Kept in a local because the pillars may refer into the curve; chaining the two
                // calls could leave them pointing at a released handle.
                auto curve = view.element.curve();
                auto pillars = curve->pillars();
                return pillar_frame(pillars);
            },
            "The input pillars as a DataFrame: label, value.");
        c.def("__repr__", [](const PyDiscountCurve& v) {
            return format("DiscountCurve(market_index='{}')", curve_view(v).element.market_index.to_string());
        });
        // No constructor is bound above, so instances come from nb::cast in discount_curve_view.
        // The text tells a Python user where to get one.
        return registry::finish_made_elsewhere(
            c, "a DiscountCurve is built by a pricing context and read from it, such as context.curve(\"ESTR\")");
    }();
    return type;
}

// Same arrangement as the curve view: the element together with the id of the creating thread,
// taken at construction.
struct PySimulation {
    MonteCarloSimulationElement element;
    unsigned long thread = PyThread_get_thread_ident();
};

// Returns the element itself rather than the wrapper, since the getters need nothing else once the
// thread check has passed.
const MonteCarloSimulationElement& simulation_of(const PySimulation& v) {
    check_thread(v.thread, "Simulation");
    return v.element;
}

// Created once and cached like the curve type. Most getters are plain reads; the work is in paths,
// which fills a large array and can be interrupted.
nb::handle simulation_type() {
    static nb::handle type = [] {
        nb::class_<PySimulation> c(registry::scope(), "Simulation",
                                   "A Monte Carlo simulation constructed by a pricing context (read-only).",
                                   nb::is_final());
        c.def_prop_ro(
            "market_index",
            [](const PySimulation& v) {
                return owned_member(common::enums::MarketIndex::from_engine_object(simulation_of(v).market_index));
            },
            "The simulated market index.");
        c.def_prop_ro("n_paths", [](const PySimulation& v) { return simulation_of(v).simulation->n_paths(); },
                      "The number of paths.");
        c.def_prop_ro("dt", [](const PySimulation& v) { return simulation_of(v).simulation->dt(); },
                      "The time step between simulation dates, in years.");
        c.def("dates", [](const PySimulation& v) { return pytime::date_list(simulation_of(v).simulation->dates()); },
              "The simulation dates, in order.");
        c.def(
            "paths",
            [](const PySimulation& v) {
                // These references stay good for the whole call because the Python object that
                // owns the element is an argument of it.
                const auto& sim = *simulation_of(v).simulation;
                const auto& dates = sim.dates();
                const auto& paths = sim.path();
                // Without dates there are no columns, so the frame is empty whatever the number of
                // paths, and the array code below can count on at least one row.
                if (dates.empty()) return conversion::dataframe({});
                // Fetched before the array is allocated, so a failure to get pandas costs no
                // filling work.
                nb::object pandas = conversion::pandas_module();
                // One float64 block of a row per date, the layout pandas gives a table of float columns, filled
                // with a look for a stop every so many values (millions of paths over hundreds of dates).
                const common::interrupt::StopScope scope;
                // The row length of the block, and so the stride between two dates of the same
                // path.
                const std::size_t n = paths.size();
                double* data = nullptr;
                // float_array sets data to the start of the new array's storage. The array has one
                // row per date and one column per path, and block keeps it alive while data is
                // written through.
                nb::object block = conversion::float_array(dates.size(), n, data);
                // The array's pages (huge pages, for NumPy) are first written here, a piece at a time: filled
                // path by path, the first path would touch every page at once, a third of a second of the
                // system's zeroing with no look for a stop.
                const std::size_t values = dates.size() * n;
                // 131072 doubles, or 1 MiB, per piece. With 300 dates and 1,000,000 paths there
                // are 300,000,000 values, filled in 2289 pieces with a look for a stop after each.
                constexpr std::size_t kPiece = std::size_t{1} << 17;
                for (std::size_t from = 0; from < values; from += kPiece) {
                    // The last piece is cut to what remains, so the fill ends exactly at the end
                    // of the array.
                    const std::size_t to = std::min(values, from + kPiece);
                    std::fill(data + from, data + to, 0.0);
                    // Throws only when a stop is reported and a Python error is pending, since
                    // python_error needs one to carry. Unwinding then releases the half-filled
                    // array.
                    if (utils::cancellation::stop_requested_after(to - from) && PyErr_Occurred()) throw nb::python_error();
                }
                utils::cancellation::WorkMeter meter;
                for (std::size_t p = 0; p < n; ++p) {
                    const auto& path = paths[p];
                    // Row j is the date and column p the path. With 3 dates and 4 paths, path 1 at
                    // date 2 goes to index 2 * 4 + 1 = 9. This must match the shape given to
                    // float_array, or the transpose below would mix paths and dates.
                    for (std::size_t j = 0; j < dates.size(); ++j) data[j * n + p] = path.at(j).value();
                    // Each path counts as as many units of work as it has dates, so the spacing of
                    // the looks follows the values written and not the number of paths.
                    if (meter.stop_after(dates.size()) && PyErr_Occurred()) throw nb::python_error();
                }
                // One label per date in the order of the rows of block, which become the columns
                // after the transpose.
                nb::list labels;
                for (const auto& d : dates) {
                    const std::string text = d.to_string();
                    labels.append(nb::str(text.data(), text.size()));
                }
                nb::object frame_type = nb::steal(PyObject_GetAttrString(pandas.ptr(), "DataFrame"));
                if (!frame_type) throw nb::python_error();
                nb::dict kwargs;
                kwargs["columns"] = labels;
                // Asks pandas to use the array as it is. A copy would double the memory: 1,000,000
                // paths over 300 dates already take 2.4 GB.
                kwargs["copy"] = false;
                // Transposing turns the date-by-path block into one row per path. In NumPy this is
                // a view on the same storage, so no values move. The one-element tuple is the
                // positional argument list of the call below.
                nb::object rows = nb::make_tuple(block.attr("T"));
                return common::interrupt::with_interrupt_held(
                    [&] { return PyObject_Call(frame_type.ptr(), rows.ptr(), kwargs.ptr()); });
            },
            "One row per path, one column per simulation date (ISO text), in date order.");
        // The return type is spelled out because the branches return different types, None and a
        // DataFrame.
        c.def(
            "calibration_diagnostics",
            [](const PySimulation& v) -> nb::object {
                const auto& records = simulation_of(v).calibration_records;
                // None means there are no records at all. A list that is present but empty goes on
                // and gives a frame with all the columns and no rows.
                if (!records) return nb::none();
                // Every list gets one entry per record in the loop, which keeps the columns
                // equally long. A new column needs a list here, an append in the loop and an entry
                // in the final call.
                nb::list id, expiry, t, big_t, market_vol, market_price, model_price, sigma, forward, strike, error;
                for (const auto& r : *records) {
                    id.append(nb::str(r.identifier.data(), r.identifier.size()));
                    const std::string e = r.expiry.to_string();
                    expiry.append(nb::str(e.data(), e.size()));
                    t.append(nb::float_(r.t));
                    big_t.append(nb::float_(r.big_t));
                    market_vol.append(nb::float_(r.market_vol));
                    market_price.append(nb::float_(r.market_price));
                    model_price.append(nb::float_(r.model_price));
                    sigma.append(nb::float_(r.sigma));
                    forward.append(nb::float_(r.forward_rate));
                    strike.append(nb::float_(r.strike));
                    // Signed as model minus market, so a model price of 0.0125 against a market
                    // price of 0.0120 gives 0.0005, and a negative value means the model is too
                    // low.
                    error.append(nb::float_(r.model_price - r.market_price));
                }
                return conversion::dataframe({{"identifier", id}, {"expiry", expiry}, {"t", t}, {"big_t", big_t},
                                              {"market_vol", market_vol}, {"market_price", market_price},
                                              {"model_price", model_price}, {"calibrated_sigma", sigma},
                                              {"forward_rate", forward}, {"effective_strike", strike},
                                              {"price_error", error}});
            },
            "The Hull-White calibration records as a DataFrame, or None when the model was not calibrated.");
        c.def("__repr__", [](const PySimulation& v) {
            const auto& e = simulation_of(v);
            return format("Simulation(market_index='{}', n_paths={})", e.market_index.to_string(),
                          e.simulation->n_paths());
        });
        return registry::finish_made_elsewhere(
            c, "a Simulation is built by a pricing context from its simulation configurations and read from it, such "
               "as context.simulation(\"ESTR\")");
    }();
    return type;
}

// Offers the same member names as the cube view (element, thread, kName, borrow), which is what
// lets the shared templates below serve both.
struct PyVolatilitySurface {
    VolatilitySurfaceElement element;
    unsigned long thread = PyThread_get_thread_ident();
    static constexpr const char* kName = "VolatilitySurface";
    // Gives surface() a neutral name. Callers keep the result in a local when they read data that
    // may refer into it.
    auto borrow() const { return element.surface(); }
};

// The cube's counterpart; borrow() stands for cube() here.
struct PyVolatilityCube {
    VolatilityCubeElement element;
    unsigned long thread = PyThread_get_thread_ident();
    static constexpr const char* kName = "VolatilityCube";
    auto borrow() const { return element.cube(); }
};

// The thread check for both volatility views, taking the class name for the message from the view
// type.
template <class Py>
const Py& vol_view(const Py& v) {
    check_thread(v.thread, Py::kName);
    return v;
}

// Reads a smile coordinate as a double. PyFloat_AsDouble answers -1.0 on failure, so that value
// alone proves nothing: a real key of -1.0 has no error pending and is returned, while an object
// that cannot convert has one and is refused. Strings are kept from the conversion and sent to the
// same refusal, so even a str subclass with its own __float__ is not accepted. NaN and infinities
// pass through to the engine.
double key_arg(nb::handle key) {
    const double x = PyUnicode_Check(key.ptr()) ? -1.0 : PyFloat_AsDouble(key.ptr());
    if (x == -1.0 && (PyUnicode_Check(key.ptr()) || PyErr_Occurred())) {
        // A string arrives here with no error pending, so the overflow check is for failed
        // conversions only, such as an integer too large for a double.
        if (PyErr_Occurred()) common::floatread::refuse_overflow("key");
        // The conversion's own error has to be cleared before the uniform type error for "key" is
        // raised in its place.
        errors::discard_error();
        errors::raise(errors::invalid_type(key, "float", "key"));
    }
    return x;
}

// A date when the value converts as one; otherwise a period, whose failure is the one reported.
std::variant<time::date::Date, time::period::Period> expiry_arg(nb::handle expiry) {
    try {
        return conversion::extract_date(expiry);
    } catch (nb::python_error& e) {
        // Only errors that is_exception accepts count as "not a date"; others go straight up to
        // the caller. The caught python_error has already taken the error out of the interpreter,
        // so extract_period starts with none pending.
        if (!errors::is_exception(e.value())) throw;
    }
    return conversion::extract_period(expiry);
}

// The members both volatility views share.
template <class Py>
void def_volatility_members(nb::class_<Py>& c) {
    // Py must supply element, thread, kName and borrow(), and the borrowed object must answer for
    // the reference date, volatility type, smile type and pillars. Both view types are
    // instantiated with it before their own volatility method is added.
    c.def_prop_ro(
        "market_index",
        [](const Py& v) { return owned_member(common::enums::MarketIndex::from_engine_object(vol_view(v).element.market_index)); },
        "The market index.");
    c.def_prop_ro("reference_date", [](const Py& v) { return pytime::date_object(vol_view(v).borrow()->reference_date()); },
                  "The reference date.");
    c.def_prop_ro(
        "volatility_type",
        [](const Py& v) { return owned_member(common::enums::VolatilityType::from_engine_object(vol_view(v).borrow()->volatility_type())); },
        "VolatilityType.Black or VolatilityType.Normal.");
    c.def_prop_ro(
        "smile_type",
        [](const Py& v) { return owned_member(common::enums::SmileType::from_engine_object(vol_view(v).borrow()->smile_type())); },
        "The smile coordinate: Strike, Delta or LogMoneyness.");
    c.def(
        "pillars",
        [](const Py& v) {
            // Holds the borrowed object until the frame is built, since the pillars may refer into
            // it.
            auto held = vol_view(v).borrow();
            auto pillars = held->pillars();
            return pillar_frame(pillars);
        },
        "The input pillars as a DataFrame: label, value.");
    c.def("__repr__", [](const Py& v) {
        return format("{}(market_index='{}')", Py::kName, vol_view(v).element.market_index.to_string());
    });
}

// Built once and cached like the other types; the shared members come first, then the lookup with
// two arguments.
nb::handle surface_type() {
    static nb::handle type = [] {
        nb::class_<PyVolatilitySurface> c(registry::scope(), "VolatilitySurface",
                                          "A volatility surface constructed by a pricing context (read-only).",
                                          nb::is_final());
        def_volatility_members(c);
        c.def(
            "volatility",
            [](const PyVolatilitySurface& v, nb::handle expiry, nb::handle key) {
                const auto& view = vol_view(v);
                // The key is converted before the expiry, so it is the one reported when both are
                // bad.
                const double k = key_arg(key);
                const auto e = expiry_arg(expiry);
                // Borrowed only after the conversions, which can run Python code such as a key's
                // __float__; none of that code runs while the surface is held.
                auto surface = view.borrow();
                // A date and a period take different engine calls. The variant has just these two
                // alternatives, so when the date test fails the std::get below finds a period.
                if (const auto* d = std::get_if<time::date::Date>(&e))
                    return errors::unwrap(surface->volatility_from_date(*d, k)).value();
                return errors::unwrap(surface->volatility_from_period(std::get<time::period::Period>(e), k)).value();
            },
            nb::arg("expiry").none(), nb::arg("key").none(),
            "Volatility at an expiry (a date, or else a period) and a smile coordinate.");
        return registry::finish_made_elsewhere(
            c, "a VolatilitySurface is built by a pricing context from its surface configurations and read from it, "
               "such as context.volatility_surface(\"EURIBOR6m\")");
    }();
    return type;
}

// Follows surface_type, with an underlying tenor as a third coordinate in the lookup.
nb::handle cube_type() {
    static nb::handle type = [] {
        nb::class_<PyVolatilityCube> c(registry::scope(), "VolatilityCube",
                                       "A volatility cube constructed by a pricing context (read-only).", nb::is_final());
        def_volatility_members(c);
        c.def(
            "volatility",
            [](const PyVolatilityCube& v, nb::handle expiry, nb::handle maturity, nb::handle key) {
                const auto& view = vol_view(v);
                const double k = key_arg(key);
                // The maturity is read as a period only, unlike the expiry, which may also be a
                // date. Conversion runs key, maturity, expiry, the reverse of the argument order,
                // and the first failure is reported.
                const auto tenor = conversion::extract_period(maturity);
                const auto e = expiry_arg(expiry);
                auto cube = view.borrow();
                if (const auto* d = std::get_if<time::date::Date>(&e))
                    return errors::unwrap(cube->volatility_from_date(*d, tenor, k)).value();
                return errors::unwrap(cube->volatility_from_period(std::get<time::period::Period>(e), tenor, k)).value();
            },
            nb::arg("expiry").none(), nb::arg("maturity").none(), nb::arg("key").none(),
            "Volatility at an expiry (a date, or else a period), an underlying tenor and a smile coordinate.");
        return registry::finish_made_elsewhere(
            c, "a VolatilityCube is built by a pricing context from its cube configurations and read from it, such as "
               "context.volatility_cube(\"EURIBOR6m\")");
    }();
    return type;
}

}  // namespace

// The type has to exist before nb::cast can wrap the struct, hence the call whose result is
// dropped. The temporary is moved into the new Python object, which then owns the element handle.
nb::object discount_curve_view(DiscountCurveElement element) {
    discount_curve_type();
    return nb::cast(PyDiscountCurve{std::move(element)});
}

// The thread calling this becomes the only one that may use the view, because the id is taken as
// the struct is built.
nb::object simulation_view(MonteCarloSimulationElement element) {
    simulation_type();
    return nb::cast(PySimulation{std::move(element)});
}

// Creates the class if needed, then moves the surface element into a new Python object.
nb::object surface_view(VolatilitySurfaceElement element) {
    surface_type();
    return nb::cast(PyVolatilitySurface{std::move(element)});
}

// Creates the class if needed, then moves the cube element into a new Python object.
nb::object cube_view(VolatilityCubeElement element) {
    cube_type();
    return nb::cast(PyVolatilityCube{std::move(element)});
}

// Registration uses the same functions as the view makers. Since each caches its type, it does not
// matter which of the two comes first.
MARIVEL_REGISTER_CLASS(DiscountCurve, discount_curve_type);
MARIVEL_REGISTER_CLASS(VolatilitySurface, surface_type);
MARIVEL_REGISTER_CLASS(VolatilityCube, cube_type);
MARIVEL_REGISTER_CLASS(Simulation, simulation_type);

#ifdef MARIVEL_TEST_HOOKS

// Builds a helper module that makes views from plain Python values. The pointer is set only at the
// very end, so a failure on the way leaves it null and the next call starts afresh.
nb::handle views_probe() {
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._views_probe"));
    if (!m.is_valid()) throw nb::python_error();
    using DF = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<ad::dual::Dual>;
    // A discount-factor curve (Actual365, log-linear, extrapolating) with labelled pillars, as a view.
    m.def("discount_curve", [](nb::handle index, nb::list dates, std::vector<double> dfs,
                               std::vector<std::string> labels) {
        std::vector<time::date::Date> ds;
        for (nb::handle d : dates) ds.push_back(conversion::extract_date(d));
        std::vector<ad::dual::Dual> values;
        for (double x : dfs) values.push_back(ad::dual::Dual::constant(x));
        auto curve = errors::unwrap(DF::new_(ds, values, time::daycounter::DayCounter::Actual365,
                                             math::interpolation::interpolator::Interpolator::LogLinear, true));
        // Without labels this step is skipped and the curve keeps whatever pillars it was built
        // with. Otherwise the curve is moved in and a new one comes back.
        if (!labels.empty()) curve = errors::unwrap(DF::with_pillar_labels(std::move(curve), labels));
        return discount_curve_view(
            DiscountCurveElement(conversion::extract_market_index(index), std::make_unique<DF>(std::move(curve))));
    });
    // Whether two curve views share one element.
    m.def("same_element", [](const PyDiscountCurve& a, const PyDiscountCurve& b) {
        return a.element.shares_curve_with(b.element);
    });
    // The composite of two viewed curves (spread first), as a view.
    m.def("composite_curve", [](nb::handle index, const PyDiscountCurve& spread, const PyDiscountCurve& base) {
        // Clones let the composite own its two curves, leaving the viewed ones with their views.
        auto s = errors::unwrap(spread.element.curve()->clone_curve());
        auto b = errors::unwrap(base.element.curve()->clone_curve());
        auto composite = rates::yieldtermstructure::compositetermstructure::CompositeTermStructure::from_curves(
            std::move(s), std::move(b));
        return discount_curve_view(DiscountCurveElement(
            conversion::extract_market_index(index),
            std::make_unique<rates::yieldtermstructure::compositetermstructure::CompositeTermStructure>(
                std::move(composite))));
    });
    // A simulation whose path p holds values[p] over the dates; records given as tuples of the record's
    // fields (identifier, expiry text, t, big_t, market_vol, market_price, model_price, sigma, forward, strike).
    m.def("simulation", [](nb::handle index, nb::list dates, std::vector<std::vector<double>> values, double dt,
                           nb::handle records) {
        std::vector<time::date::Date> ds;
        for (nb::handle d : dates) ds.push_back(conversion::extract_date(d));
        // The outer index is the path and the inner one the date, the same order in which the
        // view's paths method reads them.
        std::vector<std::vector<ad::dual::Dual>> paths;
        for (const auto& row : values) {
            std::vector<ad::dual::Dual> p;
            for (double x : row) p.push_back(ad::dual::Dual::constant(x));
            paths.push_back(std::move(p));
        }
        const auto idx = conversion::extract_market_index(index);
        MonteCarloSimulationElement e;
        e.market_index = idx;
        // The path count is taken from values, which is still whole, because paths is moved away
        // in this same call. Three rows in values give 3 paths.
        e.simulation = std::make_shared<simulations::generatedsimulation::GeneratedMonteCarloSimulation>(
            std::move(ds), std::move(paths), idx, values.size(), dt);
        if (!records.is_none()) {
            // Creates the list even when records is empty, so an empty sequence gives an empty
            // frame and only None gives None.
            e.calibration_records.emplace();
            for (nb::handle r : records) {
                models::hullwhite::hullwhitecalibrationquality::HullWhiteCalibrationRecord rec;
                rec.identifier = nb::cast<std::string>(r[0]);
                rec.expiry = conversion::extract_period(r[1]);
                // The pointers stand in the order of the tuple's fields from position 2 on: i = 0
                // reads r[2] into t, and i = 7 reads r[9] into strike. Reordering either side
                // alone would put numbers in the wrong fields without an error.
                double* fields[] = {&rec.t, &rec.big_t, &rec.market_vol, &rec.market_price, &rec.model_price,
                                    &rec.sigma, &rec.forward_rate, &rec.strike};
                for (int i = 0; i < 8; ++i) *fields[i] = nb::cast<double>(r[i + 2]);
                e.calibration_records->push_back(std::move(rec));
            }
        }
        return simulation_view(std::move(e));
    }, nb::arg("index"), nb::arg("dates"), nb::arg("values"), nb::arg("dt"), nb::arg("records").none() = nb::none());
    // A Black strike surface on 2025-01-02 at expiries 1Y and 10Y and strikes 1% and 8%, with the vols given
    // in that order (flat extrapolation), labelled "VOL <expiry> <strike>".
    m.def("surface", [](nb::handle index, std::vector<double> vols) {
        using namespace volatility;
        const auto idx = conversion::extract_market_index(index);
        interpolatedvolatilitysurface::SurfaceNodes nodes;
        std::vector<std::string> labels;
        // Counts through vols with the strike moving fastest: vols[0] is 1Y at 1%, vols[1] 1Y at
        // 8%, vols[2] 10Y at 1% and vols[3] 10Y at 8%. Fewer than four values make at() throw, and
        // extra ones are ignored.
        std::size_t i = 0;
        for (int y : {1, 10})
            for (double k : {0.01, 0.08}) {
                nodes[time::period::Period(y, time::enums::TimeUnit::Years)][volatilityindexing::F64Key(k)] =
                    ad::dual::Dual::make(vols.at(i++));
                // Added in the same pass as the node, so labels and vols share one order.
                labels.push_back(format("VOL {}Y {}", y, k));
            }
        auto surface = interpolatedvolatilitysurface::InterpolatedVolatilitySurface(
                           idx, std::move(nodes), time::date::Date::ymd(2025, 1, 2),
                           volatilityindexing::VolatilityType::Black, volatilityindexing::SmileType::Strike,
                           math::interpolation::extrapolation::ExtrapolationPolicy::Flat)
                           .with_labels(labels);
        return surface_view(VolatilitySurfaceElement(
            idx, core::elements::volatilitysurfaceelement::SurfaceHandle(
                     std::make_unique<interpolatedvolatilitysurface::InterpolatedVolatilitySurface>(std::move(surface)))));
    });
    // A Normal strike cube on 2025-01-02: expiries 1Y and 2Y, tenors 5Y and 10Y, strikes 1% and 8%, every node
    // at base + 0.001 * (node number), flat extrapolation.
    m.def("cube", [](nb::handle index, double base) {
        using namespace volatility;
        const auto idx = conversion::extract_market_index(index);
        interpolatedvolatilitycube::CubeNodes nodes;
        // The node number runs from 0 to 7, strike fastest, then tenor, then expiry. Expiry 2Y,
        // tenor 5Y and strike 8% is node 5, so a base of 0.01 gives 0.015 there.
        int n = 0;
        for (int e : {1, 2})
            for (int t : {5, 10})
                for (double k : {0.01, 0.08})
                    nodes[time::period::Period(e, time::enums::TimeUnit::Years)]
                         [time::period::Period(t, time::enums::TimeUnit::Years)][volatilityindexing::F64Key(k)] =
                             ad::dual::Dual::make(base + 0.001 * n++);
        auto cube = interpolatedvolatilitycube::InterpolatedVolatilityCube(
            idx, std::move(nodes), time::date::Date::ymd(2025, 1, 2), volatilityindexing::VolatilityType::Normal,
            volatilityindexing::SmileType::Strike, math::interpolation::extrapolation::ExtrapolationPolicy::Flat);
        return cube_view(VolatilityCubeElement(
            idx, core::elements::volatilitycubelement::CubeHandle(
                     std::make_unique<interpolatedvolatilitycube::InterpolatedVolatilityCube>(std::move(cube)))));
    });
    // Kept on the heap and not deleted, so no destructor drops the module reference at process
    // exit, when the interpreter may already be gone.
    made = new nb::module_(std::move(m));
    return *made;
}

#endif

}  // namespace marivel::python::market::views
