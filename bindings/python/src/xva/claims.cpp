#include "xva/claims.hpp"

#include "common/errors.hpp"
#include "pricing/extension.hpp"

namespace marivel::python::pyxva {

namespace errors = common::errors;
using marivel::xva::contigentclaim::ContingentClaim;

namespace {

struct Bridge {
    nb::handle (*type)();
    std::vector<ContingentClaim> (*claims)(nb::handle instrument, const pricing::extension::PyTrade& trade);
};

// In the order the products are tried.
const std::vector<Bridge>& bridges() {
    static const std::vector<Bridge> list = {};
    return list;
}

}  // namespace

std::vector<ContingentClaim> trade_claims(nb::handle trade) {
    const pricing::extension::PyTrade* t = pricing::extension::held_trade(trade);
    if (!t) {
        PyErr_SetString(PyExc_TypeError, "NettingSet requires Trade objects, not bare instruments");
        throw nb::python_error();
    }
    for (const Bridge& b : bridges())
        if (nb::isinstance(t->instrument, b.type())) return b.claims(t->instrument, *t);
    errors::raise(errors::invalid_value("unsupported instrument type in netting set"));
}

}  // namespace marivel::python::pyxva
