#pragma once
// Table results as pandas DataFrames. pandas is imported only here, when a table is asked for; without it
// the call raises the not-found error "pandas is required for DataFrame results (pip install pandas)", and an
// installed pandas whose import fails raises an error saying what failed (out of memory for a MemoryError).
//
//     return conversion::dataframe({{"date", dates}, {"amount", amounts}});   // columns of equal length
//
// A table of the caller's size (millions of rows) is made so that Ctrl-C is looked for as it goes: numbers go
// straight into NumPy arrays (FloatColumn, IntColumn; no Python float per row, no inference by pandas), and
// a long column of texts is handed to pandas a piece at a time, with a look between pieces.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marivel::python::common::conversion {

using Column = std::pair<std::string, nanobind::object>;

// Columns in the given order; a later column with the same name replaces an earlier one. pandas' own
// errors (columns of unequal length) are raised unchanged. Ctrl-C raises between the pieces of a long column.
nanobind::object dataframe(const std::vector<Column>& columns);

// The pandas module, or the error above.
nanobind::object pandas_module();

// A NumPy float64 array of `rows` values, or of `rows` x `cols` in C order; its storage at `data`.
nanobind::object float_array(std::size_t rows, double*& data);
nanobind::object float_array(std::size_t rows, std::size_t cols, double*& data);

// A column of floats, None where a row has none, as pandas makes of such a list: float64 with NaN for None,
// or a list of None when no row has a value (pandas then keeps None). An empty column is an empty list.
class FloatColumn {
public:
    explicit FloatColumn(std::size_t rows);
    void set(std::size_t row, double x) {
        data_[row] = x;
        any_value_ = true;
    }
    void set(std::size_t row, const std::optional<double>& x);
    nanobind::object finish();

private:
    nanobind::object array_;
    double* data_ = nullptr;
    std::size_t rows_;
    bool any_value_ = false;
};

// A column of non-negative integers as pandas makes of a list of Python ints: int64, or uint64 when one is
// beyond int64. An empty column is an empty list.
class IntColumn {
public:
    explicit IntColumn(std::size_t rows) : values_(rows) {}
    void set(std::size_t row, std::uint64_t x) { values_[row] = x; }
    nanobind::object finish() const;

private:
    std::vector<std::uint64_t> values_;
};

// Ctrl-C seen while a table's lists were filled: what they hold is freed on the release thread, and the
// KeyboardInterrupt raised.
[[noreturn]] void abandon_lists(std::initializer_list<nanobind::object*> lists);

}  // namespace marivel::python::common::conversion
