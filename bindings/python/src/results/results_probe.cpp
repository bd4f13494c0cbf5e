// A private module attribute, `_results_probe`, present only in builds with the test hooks: it reads the
// records that Python hands back to the engine with results (coupon details) and writes them back as Python
// data. Not part of __all__.
#include "results/results_probe.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <optional>

#include "common/conversion.hpp"
#include "core/coupondetails.hpp"
#include "core/evaluationresults.hpp"
#include "pricing/results.hpp"
#include "common/errors.hpp"
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace marivel::python::results {

namespace nb = nanobind;

nb::handle results_probe() {
    namespace conv = common::conversion;
    using marivel::core::cashflowaggregation::CouponDetails;

    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._results_probe"));
    if (!m.is_valid()) throw nb::python_error();
    auto value = nb::arg("value").none();
    m.def("coupon_details", [](nb::handle v) { return conv::to_py(conv::from_py<CouponDetails>(v, "coupon details")); },
          value);
    // A row's details read as an optional value: None is no details.
    m.def("optional_coupon_details", [](nb::handle v) {
        auto d = conv::from_py<std::optional<CouponDetails>>(v, "coupon details");
        return d ? conv::to_py(*d) : nb::none();
    }, value);
    // Engine results carrying the given sensitivity lists (lengths unchecked, as an engine pricer may
    // produce them), handed to Python the way evaluation does.
    m.def("engine_sensitivities", [](std::string identifier, nb::handle date, std::vector<std::string> keys,
                                     std::vector<double> values) {
        marivel::core::evaluationresults::EvaluationResults r(std::move(identifier), conv::extract_date(date));
        r = std::move(r).with_sensitivities(marivel::core::evaluationresults::SensitivityMap()
                                                .with_instrument_keys(std::move(keys))
                                                .with_exposure(std::move(values)));
        return pricing::results::from_mv(r);
    });
    // Python results through the engine form and back.
    m.def("round_trip", [](nb::handle obj) {
        const auto* held = pricing::results::held(obj);
        if (!held) common::errors::raise(common::errors::invalid_type(obj, "EvaluationResults"));
        return pricing::results::from_mv(pricing::results::to_mv(*held));
    });
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::results

#endif
