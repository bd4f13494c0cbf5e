#pragma once
// The Python XVA classes: CsaTerms, XvaConfig, NettingSet and the results XvaResult and ExposureProfile.
// None is bound to a thread; a NettingSet holds its Trade objects, which are.
#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

#include "xva/contigentclaim.hpp"
#include "xva/csa.hpp"
#include "xva/engine.hpp"
#include "xva/visitors/exposureevaluator.hpp"

namespace marivel::python::pyxva {

namespace nb = nanobind;

struct PyCsaTerms {
    marivel::xva::csa::CsaTerms terms;
};

struct PyXvaConfig {
    marivel::xva::engine::XvaEngineConfig config;
};

struct PyNettingSet {
    std::string name;
    std::vector<nb::object> trades;  // by reference, in the given order
    // The trades' claims in trade order, made once: trades and their products are immutable, so every run
    // would make the same ones.
    std::vector<marivel::xva::contigentclaim::ContingentClaim> claims;
    // Where each trade's claims end in `claims`, by trade.
    std::vector<std::size_t> claim_ends;
    marivel::xva::csa::CsaTerms csa;
};

struct PyExposureProfile {
    std::string netting_set;
    std::vector<std::string> dates;
    std::vector<double> epe;
    std::vector<double> ene;
    std::vector<double> ee;
};

struct PyXvaResult {
    std::vector<marivel::xva::visitors::exposureevaluator::XvaValue> values;
    std::vector<std::pair<std::string, double>> sensitivities;  // sorted by parameter
    std::vector<PyExposureProfile> exposures;
};

// Raises TypeError "argument '<name>': expected <expected>, got <type>".
[[noreturn]] void argument_error(const char* name, const char* expected, nb::handle got);

nb::handle csa_terms_type();
nb::handle xva_config_type();
nb::handle netting_set_type();
nb::handle exposure_profile_type();
nb::handle xva_result_type();

// The held value of an instance (subclasses included), else nullptr.
const PyCsaTerms* held_csa_terms(nb::handle obj);
const PyXvaConfig* held_xva_config(nb::handle obj);
const PyNettingSet* held_netting_set(nb::handle obj);

// What an engine run shows from Python: profiles per cube, value rows as given, sensitivities sorted; and it as a
// new XvaResult.
PyXvaResult result_of(const marivel::xva::visitors::exposureevaluator::ExposureResult& result);
nb::object make_result(PyXvaResult result);

}  // namespace marivel::python::pyxva
