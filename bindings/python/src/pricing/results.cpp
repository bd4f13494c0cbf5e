// EvaluationResults: construction from Python values, the conversions to and from engine results, and
// the four DataFrame views (pandas is imported only when one of them is read).
#include "pricing/results.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/conversion.hpp"
#include "common/dataframe.hpp"
#include "common/errors.hpp"
#include "common/floatread.hpp"
#include "common/interrupt.hpp"
#include "common/pyrelease.hpp"
#include "core/portfolio.hpp"
#include "currencies/currency.hpp"
#include "lib/registry.hpp"
#include "market/formneeds.hpp"
#include "time/pydate.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"

namespace marivel::python::pricing::results {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
namespace ev = core::evaluationresults;
using currencies::currency::Currency;
using time::date::Date;

namespace {

// Shared by pillar_pair and read_sensitivities, so a wrong container, a malformed pair and a value
// that is no number give the same message.
constexpr const char* kSensitivityShape = "sensitivities must be a mapping or an iterable of (pillar, value) pairs";

nb::object text(std::string_view s) { return errors::text(s); }

// An unset value becomes None and never 0.0 or NaN, so Python callers can tell "not computed" from
// a computed zero.
nb::object opt_float(const std::optional<double>& x) {
    if (!x) return nb::none();
    return nb::float_(*x);
}

// Reads an optional number: None gives nullopt, and what PyFloat_AsDouble accepts (a float, an
// int, an object with __float__ or __index__) gives its double. Text is refused, since
// PyFloat_AsDouble does not parse strings.
std::optional<double> float_arg(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    const double x = PyFloat_AsDouble(obj.ptr());
    // -1.0 is both a legal value and the error mark of PyFloat_AsDouble, so only a pending Python
    // error tells them apart. An argument of -1.0 passes and is returned.
    if (x == -1.0 && PyErr_Occurred()) {
        // Must run while the Python error is still pending: it is given only the argument's name,
        // and discard_error on the next line wipes the exception it would need to recognise an
        // overflow.
        common::floatread::refuse_overflow(name);
        errors::discard_error();
        // Replaces CPython's own conversion error with one that names the argument and the type
        // expected.
        errors::raise(errors::invalid_type(obj, "float", name));
    }
    return x;
}

// A (text, float) pair of a sensitivity list; anything else is the shape error.
std::pair<std::string, double> pillar_pair(nb::handle label, nb::handle value) {
    // The label has to be a str. A str value is turned down before the conversion, so ("5Y",
    // "1.0") gives the shape error just as (5, 1.0) does.
    if (!PyUnicode_Check(label.ptr()) || PyUnicode_Check(value.ptr())) errors::raise(errors::invalid_value(kSensitivityShape));
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        // Same order as in float_arg: the overflow is looked at first, while its exception is
        // pending, and the remaining conversion failures turn into the shape error.
        common::floatread::refuse_overflow("sensitivities");
        errors::discard_error();
        errors::raise(errors::invalid_value(kSensitivityShape));
    }
    return {conversion::text_arg(label), x};
}

// Reads the two accepted forms into one list of pairs. A sequence keeps its order and its repeated
// labels; a dict is sorted by label. An empty container gives an empty list, which the caller
// stores as present but empty, unlike None.
std::vector<std::pair<std::string, double>> read_sensitivities(nb::handle obj) {
    std::vector<std::pair<std::string, double>> out;
    // Items are read from a snapshot: a value's __float__ may change the caller's container.
    if (PySequence_Check(obj.ptr()) && !PyUnicode_Check(obj.ptr()) && !PyDict_Check(obj.ptr())) {
        nb::object items = conversion::sequence_snapshot(obj, "sensitivities");
        // A null snapshot means that a Python error is already pending, and nb::python_error picks
        // that one up.
        if (!items) throw nb::python_error();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // A borrowed reference, kept alive by the snapshot in items for as long as the loop
            // runs.
            nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
            // Only tuples of exactly two entries count as pairs. A list such as ["5Y", 1.0] is
            // refused, while a two-field named tuple passes, being a tuple subclass.
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
                errors::raise(errors::invalid_value(kSensitivityShape));
            out.push_back(pillar_pair(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)));
        }
        return out;
    }
    if (PyDict_Check(obj.ptr())) {
        // PyDict_Items builds a new list of tuples, so the loop does not walk the dict itself and
        // stays valid when a value's __float__ adds or removes keys.
        nb::object items = errors::owned(PyDict_Items(obj.ptr()));
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            out.push_back(pillar_pair(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)));
        }
        // Makes the stored order independent of the dict's insertion order. Labels compare as text
        // and not as terms: {"5Y": 2.0, "10Y": 1.0} is stored as 10Y, 5Y, because '1' sorts before
        // '5'.
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }
    // Reached by what is neither a dict nor an accepted sequence, for example a number or a plain
    // str, which the first test shuts out although Python counts it as a sequence.
    errors::raise(errors::invalid_value(kSensitivityShape));
}

// Works on optional-like fields of different types: the text comes from debug_string where the
// held type has one and from to_string otherwise, chosen at compile time. An empty field gives
// None.
nb::object debug_or_none(const auto& opt) {
    if (!opt) return nb::none();
    if constexpr (requires { opt->debug_string(); }) return text(opt->debug_string());
    else return text(opt->to_string());
}

// Writes an optional in the Some(...)/None style used by repr_of, so a set number can't be
// mistaken for an unset one.
std::string some_or_none(const std::optional<double>& x) {
    return x ? "Some(" + utils::fmt::debug(*x) + ")" : std::string("None");
}

nb::list new_list() {
    // PyList_New returns a new reference, hence steal. Null means the allocation failed with a
    // Python error pending.
    nb::object l = nb::steal(PyList_New(0));
    if (!l) throw nb::python_error();
    return nb::borrow<nb::list>(l);
}

void append(nb::object& list, const nb::object& item) {
    // PyList_Append takes a reference of its own, so the caller's item may go out of scope right
    // after the call.
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// Tables of this many rows and more are freed on a thread of their own.
constexpr std::size_t kReleasedElsewhere = std::size_t{1} << 16;

// ---- what the tables take, known before they are made ----------------------------------------------------------

namespace formneeds = market::formneeds;

// The mean length of `text(row)` over the first rows that have one (64 at most, or `most`).
template <class Text>
double mean_length(const std::vector<CashflowRow>& rows, Text&& text, std::size_t most = 64) {
    // Rows for which the callback gives nullopt are passed over and do not count towards the
    // limit, so the scan goes on until enough rows had a text or the rows run out. Lengths 10,
    // none and 4 give 14 / 2 = 7.0.
    double sum = 0.0, seen = 0.0;
    for (const CashflowRow& r : rows) {
        if (seen >= static_cast<double>(most)) break;
        if (const auto length = text(r)) {
            sum += static_cast<double>(*length);
            seen += 1.0;
        }
    }
    // With no row measured the mean is 0.0; dividing would give NaN and spoil the whole estimate.
    return seen > 0.0 ? sum / seen : 0.0;
}

// The nine columns: three of texts, six of numbers.
double cashflow_table_bytes(const std::vector<CashflowRow>& rows) {
    // Takes a pointer to a text member, so one lambda measures the three text columns. It always
    // returns a length, so at most the first 64 rows are looked at.
    const auto length = [&](std::string CashflowRow::*field) {
        return mean_length(rows, [&](const CashflowRow& r) { return std::optional<std::size_t>((r.*field).size()); });
    };
    // The 6.0 stands for amount, fixing, accrual_period, caplet_strike, floorlet_strike and
    // leg_index. It has to change together with the columns built in cashflow_columns.
    return formneeds::table_bytes(static_cast<double>(rows.size()),
                                  {length(&CashflowRow::payment_date), length(&CashflowRow::type),
                                   length(&CashflowRow::currency)},
                                  6.0);
}

std::string rows_text(std::size_t n, std::string_view one, std::string_view many) {
    // Only 1 takes the singular: "1 cash flow", but "0 cash flows" and "2 cash flows".
    return format("{} {}", n, n == 1 ? one : many);
}

// The cash-flow columns and eight of coupon terms (texts, their lengths from the first coupons) and three of numbers.
double coupon_table_bytes(const std::vector<CashflowRow>& rows) {
    constexpr std::size_t kWritten = 8;  // the terms' texts made to be measured
    // Measures one text of the coupon terms. Rows without terms return nullopt, so the mean is
    // taken over coupons only, yet it is later applied to the full row count; a table with few
    // coupons is therefore estimated on the high side.
    const auto length = [&](auto text, std::size_t most = 64) {
        return mean_length(rows, [&](const CashflowRow& r) -> std::optional<std::size_t> {
            if (!r.coupon_details) return std::nullopt;
            return text(*r.coupon_details);
        }, most);
    };
    // These terms have no stored text, so it is really written out and its length taken, for at
    // most kWritten coupons to keep the estimate cheap. An unset term counts as length 0 and still
    // enters the mean.
    const auto written = [&](auto field) {
        return length([&](const auto& d) -> std::size_t {
            nb::object t = debug_or_none(d.*field);
            return t.is_none() ? 0 : static_cast<std::size_t>(PyUnicode_GET_LENGTH(t.ptr()));
        }, kWritten);
    };
    using D = core::cashflowaggregation::CouponDetails;
    // One figure serves both index columns, market_index and fixing_index; a coupon without a
    // market index counts as 0.
    const double index = length([](const D& d) { return d.market_index ? d.market_index->to_string().size() : 0; }, kWritten);
    const double day_counter = length([](const D& d) { return time::daycounter::name(d.day_counter).size(); });
    // The two 10.0 entries are the accrual dates, ten characters each in the form 2025-01-31, and
    // the closing 3.0 covers notional, rate and spread. The nine shared columns are added through
    // cashflow_table_bytes.
    return cashflow_table_bytes(rows) +
           formneeds::table_bytes(static_cast<double>(rows.size()),
                                  {10.0, 10.0, index, index, day_counter, written(&D::rate_definition),
                                   written(&D::overnight_conventions), written(&D::payoff)},
                                  3.0);
}

// The rows as the engine's table (its coupons' terms in a list grown as they come), the sums by date and currency
// beside it, the summary's rows, and their six columns (two of texts).
double summary_table_bytes(const std::vector<CashflowRow>& rows) {
    using Sums = std::pair<const std::pair<Date, std::string_view>, core::portfolio::CashflowSums>;
    const double n = static_cast<double>(rows.size());
    // Counted first because the list of terms grows by doubling and its peak depends on this
    // number. For 5 coupons the next power of two is 8, so half of it, 4 old entries, plus the 5
    // in the new room are charged: 9 times the size of CouponDetails. Zero coupons are handled
    // apart, since log2(0) is minus infinity.
    double coupons = 0.0;
    for (const CashflowRow& r : rows) coupons += r.coupon_details ? 1.0 : 0.0;
    // As the list last grew: its old room full beside the part of the new one it fills.
    const double terms = coupons > 0.0 ? (0.5 * std::exp2(std::ceil(std::log2(coupons))) + coupons) *
                                             static_cast<double>(sizeof(core::cashflowaggregation::CouponDetails))
                                       : 0.0;
    // Bytes of one row in the engine table, added up field by field because the table keeps its
    // fields in separate columns. It must follow that table's column types if they change.
    constexpr double kTableRow = sizeof(Date) + sizeof(ev::CashflowKind) + 2 * sizeof(double) +
                                 3 * sizeof(std::optional<double>) + sizeof(Currency) + sizeof(std::uint64_t) +
                                 sizeof(std::uint32_t);
    // Assumes the worst grouping, in which no two rows share a date and currency: n sums and n
    // summary rows. Real data usually groups to fewer, so the estimate errs upwards. The 10.0 and
    // 3.0 are the lengths of a date and a currency code, the 4.0 the columns interest, capital,
    // other and total.
    return n * (kTableRow + static_cast<double>(sizeof(core::portfolio::PortfolioCashflowForecast))) + terms +
           n * utils::memorybudget::heap_block(32.0 + sizeof(Sums)) + formneeds::table_bytes(n, {10.0, 3.0}, 4.0);
}

// Labels of sensitivities: their mean length from the first ones.
double label_length(const std::vector<std::pair<std::string, double>>& items) {
    // Same sampling as mean_length, but over label pairs: the first 64 labels at most, and 0.0 for
    // an empty list.
    double sum = 0.0, seen = 0.0;
    for (const auto& [label, value] : items) {
        if (seen >= 64.0) break;
        sum += static_cast<double>(label.size());
        seen += 1.0;
    }
    return seen > 0.0 ? sum / seen : 0.0;
}

// Declared ahead because the *_frame functions, which check for missing data and estimate the
// memory, call these builders before their definitions.
nb::object coupons_table(const PyEvaluationResults& self);
nb::object summary_table(const PyEvaluationResults& self);
nb::object sensitivities_table(const PyEvaluationResults& self);

// The nine columns of the cash-flow rows. Called under a stop scope with the collector paused: Ctrl-C raises
// between rows, what was made freed elsewhere.
std::vector<conversion::Column> cashflow_columns(const std::vector<CashflowRow>& rows) {
    // Text columns are Python lists that grow by appending; number columns are sized up front and
    // filled by index. Both must get an entry for each row, or the columns would no longer line
    // up.
    nb::object date = new_list(), type = new_list(), currency = new_list();
    conversion::FloatColumn amount(rows.size()), fixing(rows.size()), accrual(rows.size()), caplet(rows.size()),
        floorlet(rows.size());
    conversion::IntColumn leg(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Nothing after this call leaves the loop, so it relies on abandon_lists to raise once it
        // has taken the lists.
        if (conversion::interrupted()) conversion::abandon_lists({&date, &type, &currency});
        const CashflowRow& r = rows[i];
        append(date, text(r.payment_date));
        append(type, text(r.type));
        amount.set(i, r.amount);
        fixing.set(i, r.fixing);
        accrual.set(i, r.accrual_period);
        append(currency, text(r.currency));
        caplet.set(i, r.caplet_strike);
        floorlet.set(i, r.floorlet_strike);
        leg.set(i, r.leg_index);
    }
    // The order here is the column order of the DataFrame, and coupons_table puts its own columns
    // after these nine.
    return {{"payment_date", date},         {"type", type},
            {"amount", amount.finish()},    {"fixing", fixing.finish()},
            {"accrual_period", accrual.finish()}, {"currency", currency},
            {"caplet_strike", caplet.finish()},   {"floorlet_strike", floorlet.finish()},
            {"leg_index", leg.finish()}};
}

nb::object cashflows_frame(const PyEvaluationResults& self) {
    // None means that no cash flows were stored. A stored but empty list goes on and yields a
    // table without rows.
    if (!self.cashflows) return nb::none();
    const auto& rows = *self.cashflows;
    // The estimate is handed over before anything is built, and the description is a lambda, so
    // its text is put together only if it is called for.
    return formneeds::within(cashflow_table_bytes(rows), 0.0,
                             [&] { return "the table of " + rows_text(rows.size(), "cash flow", "cash flows"); }, [&] {
        // Both guards are what cashflow_columns asks of its caller. They sit inside the lambda, so
        // they also cover the making of the DataFrame and end when it is done.
        const common::interrupt::StopScope scope;
        const common::pyrelease::CollectorPause pause;
        return conversion::dataframe(cashflow_columns(rows));
    });
}

// The cash-flow columns and each coupon's terms (None for a row that is no coupon).
nb::object coupons_frame(const PyEvaluationResults& self) {
    // This check is also what allows coupons_table to dereference the optional without testing it
    // again.
    if (!self.cashflows) return nb::none();
    return formneeds::within(coupon_table_bytes(*self.cashflows), 0.0,
                             [&] { return "the coupon table of " + rows_text(self.cashflows->size(), "cash flow", "cash flows"); },
                             [&] { return coupons_table(self); });
}

nb::object coupons_table(const PyEvaluationResults& self) {
    const common::interrupt::StopScope scope;
    const common::pyrelease::CollectorPause pause;
    // Precondition: cashflows is set, as coupons_frame has made sure.
    const auto& rows = *self.cashflows;
    // Runs under the scope and the pause opened above. An interrupt in here raises before any
    // coupon list exists, so there is nothing further to clean up.
    std::vector<conversion::Column> columns = cashflow_columns(rows);
    nb::object start = new_list(), end = new_list(), index = new_list(), fixing_index = new_list(),
               day_counter = new_list(), definition = new_list(), conventions = new_list(), payoff = new_list();
    conversion::FloatColumn notional(rows.size()), rate(rows.size()), spread(rows.size());
    // Clean-up for an interrupt. release() gives up ownership of the nine finished columns, so
    // their destructors do not free them on this thread. They go first because abandon_lists ends
    // by raising and nothing after it would run.
    const auto stop = [&] {
        for (auto& c : columns) common::pyrelease::release_elsewhere(c.second.release().ptr());
        conversion::abandon_lists(
            {&start, &end, &index, &fixing_index, &day_counter, &definition, &conventions, &payoff});
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (conversion::interrupted()) stop();
        // A row that is no coupon still needs an entry in each of the eleven columns, None or
        // unset, so that row i of the terms stays beside row i of the cash flows.
        if (!rows[i].coupon_details) {
            for (nb::object* c : {&start, &end, &index, &fixing_index, &day_counter, &definition, &conventions, &payoff})
                append(*c, nb::none());
            notional.set(i, std::nullopt);
            rate.set(i, std::nullopt);
            spread.set(i, std::nullopt);
            continue;
        }
        const auto& d = *rows[i].coupon_details;
        append(start, text(d.accrual_start.to_string()));
        append(end, text(d.accrual_end.to_string()));
        // The explicit nb::object gives both branches of the conditional the same type; none() and
        // text() return different ones.
        append(index, d.market_index ? text(d.market_index->to_string()) : nb::object(nb::none()));
        notional.set(i, d.notional);
        // The index that the fixing is read from: the forward index where there is one, otherwise
        // the market index. Without a forward index, market_index and fixing_index thus show the
        // same text.
        const auto& fixed_on = d.forward_index ? d.forward_index : d.market_index;
        append(fixing_index, fixed_on ? text(fixed_on->to_string()) : nb::object(nb::none()));
        rate.set(i, d.rate);
        spread.set(i, d.spread);
        append(day_counter, text(time::daycounter::name(d.day_counter)));
        append(definition, debug_or_none(d.rate_definition));
        append(conventions, debug_or_none(d.overnight_conventions));
        append(payoff, debug_or_none(d.payoff));
    }
    // Eleven columns join the nine from cashflow_columns, twenty in all. Their number and kinds
    // are mirrored in coupon_table_bytes, which has to change with them.
    columns.insert(columns.end(), {{"accrual_start", start},
                                   {"accrual_end", end},
                                   {"market_index", index},
                                   {"notional", notional.finish()},
                                   {"fixing_index", fixing_index},
                                   {"rate", rate.finish()},
                                   {"spread", spread.finish()},
                                   {"day_counter", day_counter},
                                   {"rate_definition", definition},
                                   {"overnight_conventions", conventions},
                                   {"payoff", payoff}});
    return conversion::dataframe(columns);
}

// The rows as an engine table; Ctrl-C raises between rows when a stop scope is open.
ev::CashflowsTable cashflows_table(const std::vector<CashflowRow>& rows) {
    ev::CashflowsTable table;
    table.reserve(rows.size());
    for (const auto& row : rows) {
        // interrupted() leaves the Python exception pending and nb::python_error carries it on.
        // The half-built table is handed off first, so that unwinding does not have to free it
        // here.
        if (conversion::interrupted()) {
            utils::cancellation::release_elsewhere(table);
            throw nb::python_error();
        }
        // Rows hold dates and currencies as text, so they are parsed again here. A text that is
        // not in the form 2025-01-31, or an unknown currency, raises through unwrap and no partial
        // table is returned.
        const Date pay = errors::unwrap(Date::from_str(row.payment_date, "%Y-%m-%d"));
        const Currency ccy = errors::unwrap(Currency::from_str(row.currency));
        table.add_cashflow(pay, ev::CashflowKind::from_text(row.type), row.amount, row.fixing, row.accrual_period,
                           ccy, row.caplet_strike, row.floorlet_strike, row.leg_index);
        // Attaches the terms to the row added last, so it has to come straight after add_cashflow
        // and before the next one.
        if (row.coupon_details) table.set_last_coupon_details(*row.coupon_details);
    }
    return table;
}

nb::object summary_frame(const PyEvaluationResults& self) {
    // Guards the dereferences in summary_table_bytes and summary_table as well as answering None
    // for results without cash flows.
    if (!self.cashflows) return nb::none();
    return formneeds::within(summary_table_bytes(*self.cashflows), 0.0,
                             [&] { return "the cash-flow summary of " + rows_text(self.cashflows->size(), "cash flow", "cash flows"); },
                             [&] { return summary_table(self); });
}

nb::object summary_table(const PyEvaluationResults& self) {
    const common::interrupt::StopScope scope;
    const common::pyrelease::CollectorPause pause;
    // Declared outside the block below so that the sums outlive the engine table, which is gone
    // before the Python columns are built; the two do not add up in memory.
    std::vector<core::portfolio::PortfolioCashflowForecast> rows;
    {
        ev::CashflowsTable table = cashflows_table(*self.cashflows);
        rows = errors::unwrap(core::portfolio::summarize_cashflows(table));
        // A table of millions of rows takes tenths of a second to free.
        if (table.size() >= kReleasedElsewhere) utils::cancellation::release_elsewhere(table);
    }
    nb::object date = new_list(), currency = new_list();
    conversion::FloatColumn interest(rows.size()), capital(rows.size()), other(rows.size()), total(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Unlike in cashflow_columns there is a C++ vector to give away too; it goes first, as
        // abandon_lists does not come back.
        if (conversion::interrupted()) {
            utils::cancellation::release_elsewhere(rows);
            conversion::abandon_lists({&date, &currency});
        }
        const auto& r = rows[i];
        append(date, text(r.payment_date.to_string()));
        append(currency, text(r.currency.to_string()));
        interest.set(i, r.interest);
        capital.set(i, r.capital);
        other.set(i, r.other);
        // The total is derived here from the three parts of the row. The grouping is fixed because
        // floating-point addition depends on order; interest 2.5, capital 100.0 and other -1.0
        // give 102.5 and then 101.5.
        total.set(i, (r.interest + r.capital) + r.other);
    }
    // The columns already hold their own copies of the values, so the rows are not needed any
    // more; nothing below may read them.
    if (rows.size() >= kReleasedElsewhere) utils::cancellation::release_elsewhere(rows);
    return conversion::dataframe({{"payment_date", date},
                                  {"currency", currency},
                                  {"interest", interest.finish()},
                                  {"capital", capital.finish()},
                                  {"other", other.finish()},
                                  {"total", total.finish()}});
}

nb::object sensitivities_frame(const PyEvaluationResults& self) {
    if (!self.sensitivities) return nb::none();
    const auto& items = *self.sensitivities;
    // Repeated labels are not looked for at this point, so n counts stored pairs and the estimate
    // treats each as a pillar of its own.
    const double n = static_cast<double>(items.size()), length = label_length(items);
    // The sums by label (a node and a text each), and the table of them.
    const double sums = n * (utils::memorybudget::heap_block(32.0 + sizeof(std::pair<const std::string, double>)) +
                             utils::memorybudget::heap_block(length + 1.0));
    // Covers the map of sums and the finished table together, because the map is still alive while
    // the DataFrame is made.
    return formneeds::within(sums + formneeds::table_bytes(n, {length}, 1.0), 0.0,
                             [&] { return "the table of " + rows_text(items.size(), "sensitivity", "sensitivities"); },
                             [&] { return sensitivities_table(self); });
}

nb::object sensitivities_table(const PyEvaluationResults& self) {
    // The map both adds up repeated labels and orders the pillars as text. The pairs ("5Y", 1.0),
    // ("10Y", 2.0), ("5Y", 0.5) give the rows 10Y 2.0 and 5Y 1.5; a label's sum starts from 0.0 on
    // first use.
    std::map<std::string, double> sums;
    for (const auto& [label, value] : *self.sensitivities) sums[label] += value;
    nb::list pillars = new_list(), values = new_list();
    for (const auto& [label, value] : sums) {
        pillars.append(text(label));
        values.append(nb::float_(value));
    }
    return conversion::dataframe({{"pillar", pillars}, {"value", values}});
}

// Returns what was stored without the summing of sensitivities_table: same order, repeats kept.
// The list is new on each call, so changing it does not touch the results.
nb::object raw_sensitivities(const PyEvaluationResults& self) {
    if (!self.sensitivities) return nb::none();
    const auto& items = *self.sensitivities;
    const double n = static_cast<double>(items.size());
    // The factor leaves room for the spare slots CPython keeps in a list grown by appending, about
    // one eighth. Each pair then costs a tuple of two, its label and a float.
    const double need = 1.125 * formneeds::list_bytes(n) +
                        n * (formneeds::tuple_bytes(2.0) + formneeds::str_bytes(label_length(items)) + formneeds::float_bytes());
    return formneeds::within(need, 0.0, [&] { return "the list of " + rows_text(items.size(), "sensitivity", "sensitivities"); }, [&] {
        nb::list out = new_list();
        for (const auto& [label, value] : items) out.append(nb::make_tuple(text(label), nb::float_(value)));
        return nb::object(out);
    });
}

// The two tables appear only as true or false, which keeps the text short and avoids building a
// DataFrame for a repr. yield_to_maturity and modified_duration are not part of it.
std::string repr_of(const PyEvaluationResults& r) {
    return format("EvaluationResults(identifier='{}', evaluation_date='{}', price={}, z_spread={}, OAS={}, "
                  "fair_rate={}, sensitivities={}, cashflows={})",
                  r.identifier, r.evaluation_date.to_string(), some_or_none(r.price), some_or_none(r.z_spread),
                  some_or_none(r.oas), some_or_none(r.fair_rate), r.sensitivities ? "true" : "false",
                  r.cashflows ? "true" : "false");
}

// The reference points into the Python object and is valid only while that object lives. The
// getters below use it within a single call.
const PyEvaluationResults& self_of(nb::handle obj) { return nb::cast<const PyEvaluationResults&>(obj); }

// Builds the Python class and is meant to run once; type_object keeps its result in a static.
// Other code should go through type_object.
nb::handle register_type() {
    nb::class_<PyEvaluationResults> c(
        registry::scope(), "EvaluationResults",
        "EvaluationResults(evaluation_date, identifier, price=None, yield_to_maturity=None, modified_duration=None, "
        "z_spread=None, oas=None, fair_rate=None, sensitivities=None, cashflows=None)\n--\n\n"
        "Results of evaluating a trade.");
    // Arguments arrive as bare handles that also admit None, so wrong types reach this body and
    // get the errors raised here, which name the argument, instead of nanobind's general overload
    // message.
    c.def(nb::new_([](nb::handle evaluation_date, nb::handle identifier, nb::handle price,
                      nb::handle yield_to_maturity, nb::handle modified_duration, nb::handle z_spread,
                      nb::handle oas, nb::handle fair_rate, nb::handle sensitivities, nb::handle cashflows) {
              PyEvaluationResults r;
              // The arguments are checked in the order of these lines, identifier first and
              // evaluation_date last, which decides the error shown when several are wrong. None
              // is no str, so it is refused here too.
              if (!PyUnicode_Check(identifier.ptr())) errors::raise(errors::invalid_type(identifier, "str", "identifier"));
              r.identifier = conversion::text_arg(identifier);
              r.price = float_arg(price, "price");
              r.yield_to_maturity = float_arg(yield_to_maturity, "yield_to_maturity");
              r.modified_duration = float_arg(modified_duration, "modified_duration");
              r.z_spread = float_arg(z_spread, "z_spread");
              r.oas = float_arg(oas, "oas");
              r.fair_rate = float_arg(fair_rate, "fair_rate");
              // Only None leaves the field unset. An empty list or dict is stored, and the
              // sensitivities property then gives an empty table instead of None.
              if (!sensitivities.is_none()) r.sensitivities = read_sensitivities(sensitivities);
              if (!cashflows.is_none()) {
                  // A bad row is placed under the argument: cashflows[1].amount.
                  try {
                      r.cashflows = conversion::from_py<std::vector<CashflowRow>>(cashflows, "cashflows");
                  } catch (nb::python_error& e) {
                      errors::raise(conversion::at_path("cashflows", e.value()));
                  }
              }
              r.evaluation_date = conversion::extract_date(evaluation_date);
              return r;
          }),
          nb::arg("evaluation_date").none(), nb::arg("identifier").none(), nb::arg("price").none() = nb::none(),
          nb::arg("yield_to_maturity").none() = nb::none(), nb::arg("modified_duration").none() = nb::none(),
          nb::arg("z_spread").none() = nb::none(), nb::arg("oas").none() = nb::none(),
          nb::arg("fair_rate").none() = nb::none(), nb::arg("sensitivities").none() = nb::none(),
          nb::arg("cashflows").none() = nb::none());
    c.def_prop_ro("evaluation_date", [](nb::handle s) { return pytime::date_object(self_of(s).evaluation_date); },
                  "Reference or as-of date of the evaluation.");
    c.def_prop_ro("identifier", [](nb::handle s) { return text(self_of(s).identifier); },
                  "Evaluated instrument identifier.");
    c.def_prop_ro("price", [](nb::handle s) { return opt_float(self_of(s).price); },
                  "Net present value when Value was requested.");
    c.def_prop_ro("yield_to_maturity", [](nb::handle s) { return opt_float(self_of(s).yield_to_maturity); },
                  "Yield to maturity, when computed.");
    c.def_prop_ro("ytm", [](nb::handle s) { return opt_float(self_of(s).yield_to_maturity); },
                  "Alias of yield_to_maturity.");
    c.def_prop_ro("modified_duration", [](nb::handle s) { return opt_float(self_of(s).modified_duration); },
                  "Modified duration, when computed.");
    c.def_prop_ro("z_spread", [](nb::handle s) { return opt_float(self_of(s).z_spread); }, "Z-spread, when computed.");
    c.def_prop_ro("oas", [](nb::handle s) { return opt_float(self_of(s).oas); }, "Option-adjusted spread, when computed.");
    c.def_prop_ro("fair_rate", [](nb::handle s) { return opt_float(self_of(s).fair_rate); },
                  "Fair rate of the requested target, when computed.");
    // The DataFrame is built anew on each read, so edits to it are not seen by the next read, and
    // callers that use it repeatedly should keep it.
    c.def_prop_ro("sensitivities", [](nb::handle s) { return sensitivities_frame(self_of(s)); },
                  "Sensitivities summed per pillar: a DataFrame with columns pillar and value.");
    c.def_prop_ro("raw_sensitivities", [](nb::handle s) { return raw_sensitivities(self_of(s)); },
                  "The (pillar, value) pairs as stored, duplicates included.");
    c.def_prop_ro("cashflows", [](nb::handle s) { return cashflows_frame(self_of(s)); },
                  "Cash-flow table as a DataFrame.");
    c.def_prop_ro("cashflow_summary", [](nb::handle s) { return summary_frame(self_of(s)); },
                  "Signed payments grouped by date and currency, separating interest and capital.\n"
                  "Amounts use payment dates; no allocation to accrual periods is performed.");
    c.def_prop_ro("coupons", [](nb::handle s) { return coupons_frame(self_of(s)); },
                  "Cashflows with contractual coupon type, fixing index, dates, signed\n"
                  "notional and compatible weighted quotes. Original conventions survive\n"
                  "portfolio aggregation and reconstruction of the standard results.");
    c.def("__repr__", [](nb::handle s) { return text(repr_of(self_of(s))); });
    // Construction::New goes with the nb::new_ constructor above; the two have to be changed
    // together.
    return registry::finish(c, registry::Construction::New);
}

}  // namespace

nb::handle type_object() {
    // The static runs register_type on the first call and hands out the same handle afterwards, so
    // the class is not registered twice.
    static nb::handle type = register_type();
    return type;
}

// Returns a borrowed pointer into obj, or nullptr if obj is of another type; no Python error is
// raised for a mismatch. The caller must keep obj alive while using the pointer.
const PyEvaluationResults* held(nb::handle obj) {
    if (!nb::isinstance(obj, type_object())) return nullptr;
    return &nb::cast<const PyEvaluationResults&>(obj);
}

// Copies an engine result into the Python-side form; the source is left untouched and may be freed
// afterwards. Parallel lists and columns become pairs and rows, and dates, kinds and currencies
// become text.
PyEvaluationResults from_engine(const ev::EvaluationResults& results) {
    PyEvaluationResults r;
    r.price = results.price;
    r.yield_to_maturity = results.yield_to_maturity;
    r.modified_duration = results.modified_duration;
    r.z_spread = results.z_spread;
    r.oas = results.oas;
    r.fair_rate = results.fair_rate;
    r.identifier = results.identifier;
    r.evaluation_date = results.evaluation_date;
    // Keys and exposures are paired by position, so key i belongs to value i. Repeated keys stay
    // separate here and are summed only when the sensitivities property is read.
    if (results.sensitivities) {
        const auto& keys = results.sensitivities->instrument_keys;
        const auto& values = results.sensitivities->exposure;
        // Pairing up to the shorter list would silently drop exposures.
        if (keys.size() != values.size()) errors::raise(errors::invalid_value("Mismatched sensitivity keys and values"));
        std::vector<std::pair<std::string, double>> pairs;
        pairs.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(keys[i], values[i]);
        r.sensitivities = std::move(pairs);
    }
    if (results.cashflows) {
        // Turns the column-wise engine table into rows by reading index i from each column;
        // cashflows_table is the way back.
        const auto& t = *results.cashflows;
        std::vector<CashflowRow> rows;
        rows.reserve(t.size());
        for (std::size_t i = 0; i < t.size(); ++i) {
            CashflowRow row;
            row.payment_date = t.payment_date()[i].to_string();
            row.type = t.kind()[i].to_string();
            row.amount = t.amount()[i];
            row.fixing = t.fixing()[i];
            row.accrual_period = t.accrual_period()[i];
            row.currency = t.currency()[i].to_string();
            row.caplet_strike = t.caplet_strike()[i];
            row.floorlet_strike = t.floorlet_strike()[i];
            row.leg_index = t.leg_index()[i];
            // A null pointer marks a row without coupon terms and leaves the optional empty.
            // Otherwise the terms are copied, so the row does not depend on the engine table.
            if (const auto* d = t.coupon_details(i)) row.coupon_details = *d;
            rows.push_back(std::move(row));
        }
        r.cashflows = std::move(rows);
    }
    return r;
}

nb::object from_mv(const ev::EvaluationResults& results) {
    // Called for its effect: the class has to be registered before nb::cast can wrap a
    // PyEvaluationResults, and this may be its first use in the process.
    type_object();
    return nb::cast(from_engine(results));
}

// The reverse of from_engine. It can raise although r is complete, since the cash-flow rows hold
// texts that cashflows_table has to parse.
ev::EvaluationResults to_mv(const PyEvaluationResults& r) {
    ev::EvaluationResults out(r.identifier, r.evaluation_date);
    out.price = r.price;
    out.yield_to_maturity = r.yield_to_maturity;
    out.modified_duration = r.modified_duration;
    out.z_spread = r.z_spread;
    out.oas = r.oas;
    out.fair_rate = r.fair_rate;
    if (r.sensitivities) {
        std::vector<std::string> labels;
        std::vector<double> values;
        labels.reserve(r.sensitivities->size());
        values.reserve(r.sensitivities->size());
        // Splits the pairs into two lists of equal length in the same order, which is the form
        // from_engine insists on when it reads them back.
        for (const auto& [label, value] : *r.sensitivities) {
            labels.push_back(label);
            values.push_back(value);
        }
        // The with_ calls work on a moved-from out and return the result, so it must be assigned
        // back; the same holds for the cash flows below.
        out = std::move(out).with_sensitivities(
            ev::SensitivityMap().with_instrument_keys(std::move(labels)).with_exposure(std::move(values)));
    }
    if (r.cashflows) out = std::move(out).with_cashflows(cashflows_table(*r.cashflows));
    return out;
}

MARIVEL_REGISTER_CLASS(EvaluationResults, type_object);

}  // namespace marivel::python::pricing::results
