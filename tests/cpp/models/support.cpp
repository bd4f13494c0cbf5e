/*
 * Implements the status-to-string helper used by the model tests' tables.
 */
#include "models/support.hpp"

namespace models_support {

std::string text(const marivel::Status& s) { return s.ok() ? "ok" : s.error().to_string(); }

}  // namespace models_support
