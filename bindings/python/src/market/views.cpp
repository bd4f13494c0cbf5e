// Read-only views of constructed market data. A view holds the element by shared handle, so it keeps
// answering with the element as built after the context has dropped it or its scenario has ended.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "common/conversion.hpp"
#include "common/dataframe.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "core/elements/curveelement.hpp"
#include "lib/registry.hpp"
#include "market/views.hpp"
#include "rates/yieldtermstructure/compositetermstructure.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "time/pydate.hpp"
#include "utils/format.hpp"

namespace marivel::python::market::views {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using core::elements::curveelement::DiscountCurveElement;

namespace {

struct PyDiscountCurve {
    DiscountCurveElement element;
    unsigned long thread = PyThread_get_thread_ident();
};

void check_thread(unsigned long thread, const char* cls) {
    if (thread != PyThread_get_thread_ident())
        errors::raise(errors::binding_error(format("{} objects can only be used on the thread that created them", cls)));
}

const PyDiscountCurve& curve_view(const PyDiscountCurve& v) {
    check_thread(v.thread, "DiscountCurve");
    return v;
}

nb::object owned_member(PyObject* made) {
    nb::object o = nb::steal(made);
    if (!o) throw nb::python_error();
    return o;
}

template <class List>
nb::object pillar_frame(const List& pillars) {
    nb::list labels, values;
    if (pillars)
        for (const auto& [label, value] : *pillars) {
            labels.append(nb::str(label.data(), label.size()));
            values.append(nb::float_(value->value()));
        }
    return conversion::dataframe({{"label", labels}, {"value", values}});
}

nb::handle discount_curve_type() {
    static nb::handle type = [] {
        nb::class_<PyDiscountCurve> c(registry::scope(), "DiscountCurve",
                                      "A discount curve constructed by a pricing context (read-only).", nb::is_final());
        c.def_prop_ro(
            "market_index",
            [](const PyDiscountCurve& v) {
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
        c.def(
            "discount_factor",
            [](const PyDiscountCurve& v, nb::handle date) {
                const auto& view = curve_view(v);
                const auto d = conversion::extract_date(date);
                return errors::unwrap(view.element.curve()->discount_factor(d)).value();
            },
            nb::arg("date").none(), "Discount factor at a date.");
        c.def(
            "forward_rate",
            [](const PyDiscountCurve& v, nb::handle start, nb::handle end, nb::handle compounding,
               nb::handle frequency) {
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
                nb::list dates, factors;
                {
                    auto curve = view.element.curve();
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
                auto curve = view.element.curve();
                auto pillars = curve->pillars();
                return pillar_frame(pillars);
            },
            "The input pillars as a DataFrame: label, value.");
        c.def("__repr__", [](const PyDiscountCurve& v) {
            return format("DiscountCurve(market_index='{}')", curve_view(v).element.market_index.to_string());
        });
        return registry::finish(c, registry::Construction::None);
    }();
    return type;
}

}  // namespace

nb::object discount_curve_view(DiscountCurveElement element) {
    discount_curve_type();
    return nb::cast(PyDiscountCurve{std::move(element)});
}

MARIVEL_REGISTER_CLASS(DiscountCurve, discount_curve_type);

#ifdef MARIVEL_TEST_HOOKS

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
        if (!labels.empty()) curve = errors::unwrap(DF::with_pillar_labels(std::move(curve), labels));
        return discount_curve_view(
            DiscountCurveElement(conversion::extract_market_index(index), std::make_unique<DF>(std::move(curve))));
    });
    // The composite of two viewed curves (spread first), as a view.
    m.def("composite_curve", [](nb::handle index, const PyDiscountCurve& spread, const PyDiscountCurve& base) {
        auto s = errors::unwrap(spread.element.curve()->clone_curve());
        auto b = errors::unwrap(base.element.curve()->clone_curve());
        auto composite = rates::yieldtermstructure::compositetermstructure::CompositeTermStructure::from_curves(
            std::move(s), std::move(b));
        return discount_curve_view(DiscountCurveElement(
            conversion::extract_market_index(index),
            std::make_unique<rates::yieldtermstructure::compositetermstructure::CompositeTermStructure>(
                std::move(composite))));
    });
    made = new nb::module_(std::move(m));
    return *made;
}

#endif

}  // namespace marivel::python::market::views
