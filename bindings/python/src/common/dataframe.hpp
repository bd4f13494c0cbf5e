#pragma once
// Table results as pandas DataFrames. pandas is imported only here, when a table is asked for; without it
// the call raises the not-found error "pandas is required for DataFrame results (pip install pandas)".
//
//     return conversion::dataframe({{"date", dates}, {"amount", amounts}});   // columns of equal length
#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

namespace marivel::python::common::conversion {

using Column = std::pair<std::string, nanobind::object>;

// Columns in the given order; a later column with the same name replaces an earlier one. pandas' own
// errors (columns of unequal length) are raised unchanged.
nanobind::object dataframe(const std::vector<Column>& columns);

}  // namespace marivel::python::common::conversion
