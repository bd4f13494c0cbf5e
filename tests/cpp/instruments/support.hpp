#pragma once
// Helpers shared by the instrument-maker tests: the texts of a build's outcome and of the errors expected.
#include <string>

namespace instruments_support {

// "<built>" or the error's text, so tables can list either.
template <class R>
std::string error_text(const R& r) {
    return r ? std::string("<built>") : r.error().to_string();
}

// The error of a maker with date tenors left to resolve.
std::string unresolved(const char* maker);
std::string missing(const char* label);
std::string invalid(const std::string& text);

}  // namespace instruments_support
