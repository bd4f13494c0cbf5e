#pragma once
// Helpers shared by the callable-bond tests.
#include <string>

namespace callablebonds_support {

// "ok" or the error's detail, so tables can list either.
inline std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().detail(); }

}  // namespace callablebonds_support
