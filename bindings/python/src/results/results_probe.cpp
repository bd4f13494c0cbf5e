// A private module attribute, `_results_probe`, present only in builds with the test hooks: it reads the
// records that Python hands back to the engine with results (coupon details) and writes them back as Python
// data. Not part of __all__.
#include "results/results_probe.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <optional>

#include "common/conversion.hpp"
#include "core/coupondetails.hpp"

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
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::results

#endif
