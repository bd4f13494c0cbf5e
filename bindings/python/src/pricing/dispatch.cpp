// PricingContext.evaluate: Python pricers registered for the object's class, the engine portfolio pricer
// over Portfolio members (each member through this same dispatch), then the built-in product rows.
#include "pricing/dispatch.hpp"

#include "common/interrupt.hpp"
#include "pricing/nesting.hpp"
#include "utils/stackroom.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ad/tape.hpp"
#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "core/portfolio.hpp"
#include "lib/registry.hpp"
#include "market/scenario.hpp"
#include "pricers/portfoliopricer.hpp"
#include "pricing/results.hpp"
#include "utils/format.hpp"
#include "utils/heaprelease.hpp"

namespace marivel::python::pricing::dispatch {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;

using core::evaluationresults::EvaluationResults;
using core::request::Request;

namespace {

constexpr const char* kNotInitialized =
    "PricingContext is not initialized; use it inside a `with` block or call initialize() first";

std::vector<Row>& row_table() {
    static auto* table = new std::vector<Row>();
    return *table;
}

[[noreturn]] void raise_plain(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw nb::python_error();
}

nb::handle type_of(nb::handle obj) { return nb::handle((PyObject*)Py_TYPE(obj.ptr())); }

// ---- Portfolio ---------------------------------------------------------------------------------------

// Nested portfolios are released one level at a time from a queue. A member's last reference dying inside
// its parent's destructor would recurse once per level, and a deep portfolio would overflow the native stack.
// A dying portfolio queues new references to its members before its own are dropped; the outermost one then
// drops the queued references one by one, and each member that dies on the way queues its own members.
// A destructor must not fail, and memory may be exhausted when a portfolio goes: the queue holds room for the
// members of every living portfolio, reserved as each is made (where a failure is an ordinary MemoryError),
// so queueing never allocates. The queue is shared by all threads, which only reach it holding the
// interpreter lock, as every portfolio is made and freed.
std::vector<nb::object> release_queue;
std::size_t living_members = 0;  // members of the portfolios alive now: the room the queue keeps beyond its own
bool releasing = false;

void reserve_release_room(std::size_t members) {
    const std::size_t need = living_members + release_queue.size() + members;
    if (release_queue.capacity() < need) release_queue.reserve(std::max(need, 2 * release_queue.capacity()));
    living_members += members;
}

struct ReleaseMembersLast {
    ReleaseMembersLast() = default;
    ReleaseMembersLast(ReleaseMembersLast&&) noexcept {}
    ~ReleaseMembersLast() {
        if (releasing) return;
        releasing = true;
        while (!release_queue.empty()) {
            nb::object last = std::move(release_queue.back());
            release_queue.pop_back();
        }
        releasing = false;
        // Room kept for a book long gone goes back, unless a smaller block cannot be had.
        if (release_queue.capacity() > 2 * living_members + 1024) {
            try {
                std::vector<nb::object> smaller;
                smaller.reserve(living_members);
                release_queue.swap(smaller);
            } catch (const std::bad_alloc&) {
            }
        }
    }
};

struct PyPortfolio {
    explicit PyPortfolio(core::portfolio::Portfolio<nb::object> e) : engine(std::move(e)) {
        reserve_release_room(engine.trades().size());
        members = engine.trades().size();
    }
    PyPortfolio(PyPortfolio&& o) noexcept
        : release(std::move(o.release)), engine(std::move(o.engine)), thread(o.thread), members(o.members) {
        o.members = 0;
    }
    ~PyPortfolio() {
        living_members -= members;
        const auto& trades = engine.trades();
        // Always true when the room was reserved; otherwise the members are dropped here with the engine.
        if (members == trades.size() && release_queue.capacity() - release_queue.size() >= members)
            release_queue.insert(release_queue.end(), trades.begin(), trades.end());
    }

    ReleaseMembersLast release;  // destroyed after the engine's own references
    core::portfolio::Portfolio<nb::object> engine;
    unsigned long thread = PyThread_get_thread_ident();
    std::size_t members = 0;  // the room this portfolio holds in the release queue
};

const PyPortfolio* held_portfolio(nb::handle obj) {
    if (!nb::isinstance(obj, portfolio_type())) return nullptr;
    const PyPortfolio& p = nb::cast<const PyPortfolio&>(obj);
    if (p.thread != PyThread_get_thread_ident())
        errors::raise(errors::binding_error("Portfolio objects can only be used on the thread that created them"));
    return &p;
}

// The object a Portfolio method was called on, which a call through the class may make anything.
const PyPortfolio& portfolio_self(nb::handle self) {
    if (const PyPortfolio* p = held_portfolio(self)) return *p;
    raise_plain(PyExc_TypeError,
                format("a Portfolio method needs a Portfolio, not {}", conversion::given_type_name(self.ptr())));
}

// The identifier between double quotes, with backslash, quote and control characters escaped.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        switch (ch) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (ch < 0x20 || ch == 0x7f) {
                    const char* hex = "0123456789abcdef";
                    out += "\\u{";
                    if (ch >= 0x10) out += hex[ch >> 4];
                    out += hex[ch & 0xf];
                    out += "}";
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    return out + "\"";
}

nb::handle register_portfolio() {
    nb::class_<PyPortfolio> c(registry::scope(), "Portfolio",
                              "Portfolio(identifier, trades)\n--\n\n"
                              "Ordered trade list evaluated through PricingContext.evaluate.\n"
                              "Repeated trades count as repeated positions.");
    c.def(nb::new_([](nb::handle identifier, nb::handle trades) {
              if (!PyUnicode_Check(identifier.ptr()))
                  raise_plain(PyExc_TypeError, format("argument 'identifier': expected str, got {}",
                                                      common::conversion::given_type_name(identifier.ptr())));
              std::string id = conversion::text_arg(identifier);
              if (PyUnicode_Check(trades.ptr()) || !PySequence_Check(trades.ptr()))
                  raise_plain(PyExc_TypeError, format("argument 'trades': expected a sequence, got {}",
                                                      common::conversion::given_type_name(trades.ptr())));
              nb::object items = nb::steal(PySequence_List(trades.ptr()));
              if (!items) throw nb::python_error();
              std::vector<nb::object> members;
              const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
              members.reserve(static_cast<std::size_t>(n));
              // A book of millions: Ctrl-C is looked for as the members are taken.
              const common::interrupt::StopScope scope;
              for (Py_ssize_t i = 0; i < n; ++i) {
                  if (conversion::interrupted()) throw nb::python_error();
                  members.push_back(nb::borrow(PyList_GET_ITEM(items.ptr(), i)));
              }
              return PyPortfolio{errors::unwrap(core::portfolio::Portfolio<nb::object>::new_(std::move(id), std::move(members)))};
          }),
          nb::arg("identifier").none(), nb::arg("trades").none());
    c.def_prop_ro("identifier", [](nb::handle self) { return errors::text(portfolio_self(self).engine.identifier()); },
                  "Returns the portfolio identifier carried by its aggregate results.");
    c.def("__len__", [](nb::handle self) { return portfolio_self(self).engine.trades().size(); });
    c.def("__repr__", [](nb::handle self) {
        const PyPortfolio& p = portfolio_self(self);
        return errors::text(format("Portfolio(identifier={}, trades={})", quoted(p.engine.identifier()), p.engine.trades().size()));
    });
    return registry::finish(c, registry::Construction::New);
}

// ---- the dispatch ------------------------------------------------------------------------------------

nb::object evaluate_trade(nb::handle context, context::ReadBorrow& borrow, nb::handle object,
                          const std::vector<Request>& requests);

// Where `finish` leaves a copy of the engine results of the row running on this thread, if asked to.
thread_local std::optional<EvaluationResults>* captured = nullptr;

// The engine results as a new EvaluationResults, a copy left where `captured` asks.
nb::object answer(EvaluationResults r) {
    nb::object out = results::from_mv(r);
    if (captured) *captured = std::move(r);
    return out;
}

// "Class: text" of a Python exception, as a portfolio member's error reads.
std::string display_text(nb::handle exception) {
    nb::handle cls = type_of(exception);
    std::string name = "<unknown>";
    if (PyObject* q = PyObject_GetAttrString(cls.ptr(), "__qualname__")) {
        if (PyUnicode_Check(q)) name = conversion::text_arg(q);
        Py_DECREF(q);
    } else {
        errors::discard_error();
    }
    PyObject* s = PyObject_Str(exception.ptr());
    if (!s) {
        errors::discard_error();
        return name + ": <exception str() failed>";
    }
    nb::object text = nb::steal(s);
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n);
    if (!utf8) {
        errors::discard_error();
        return name + ": <exception str() failed>";
    }
    return name + ": " + std::string(utf8, static_cast<std::size_t>(n));
}

// A text attribute of an exception, empty when absent or not a text.
std::string text_attr(nb::handle exception, const char* name) {
    nb::object v = nb::steal(PyObject_GetAttrString(exception.ptr(), name));
    if (!v) {
        errors::discard_error();
        return {};
    }
    if (!PyUnicode_Check(v.ptr())) return {};
    Py_ssize_t n = 0;
    const char* t = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!t) {
        errors::discard_error();
        return {};
    }
    return std::string(t, static_cast<std::size_t>(n));
}

// The text attributes of a tuple attribute (an exception's contexts); empty when any item is not a text.
std::vector<std::string> texts_attr(nb::handle exception, const char* name) {
    std::vector<std::string> out;
    nb::object v = nb::steal(PyObject_GetAttrString(exception.ptr(), name));
    if (!v) {
        errors::discard_error();
        return out;
    }
    if (!PyTuple_Check(v.ptr())) return out;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v.ptr()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(v.ptr(), i);
        Py_ssize_t n = 0;
        const char* t = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &n) : nullptr;
        if (!t) {
            if (PyErr_Occurred()) errors::discard_error();
            return {};
        }
        out.emplace_back(t, static_cast<std::size_t>(n));
    }
    return out;
}

// The engine error of a code with its detail, for the codes an engine error can carry.
std::optional<MVError> error_of_code(std::string_view code, std::string detail, nb::handle exception) {
    using utils::errors::DateParseReason;
    using utils::errors::ErrorKind;
    if (code == "invalid_type") {
        std::string expected = text_attr(exception, "expected"), actual = text_attr(exception, "actual");
        if (detail != "expected " + expected + ", got " + actual) return std::nullopt;
        return MVError::invalid_type(std::move(expected), std::move(actual));
    }
    if (code == "date_parsing") {
        for (auto r : {DateParseReason::OutOfRange, DateParseReason::Impossible, DateParseReason::NotEnough,
                       DateParseReason::Invalid, DateParseReason::TooShort, DateParseReason::TooLong,
                       DateParseReason::BadFormat})
            if (utils::errors::describe(r) == detail) return MVError::date_parsing(r);
        return std::nullopt;
    }
    if (code == "node_not_indexed") return detail.empty() ? std::optional(MVError::node_not_indexed()) : std::nullopt;
    using Make = MVError (*)(std::string);
    static constexpr std::pair<std::string_view, Make> kMakers[] = {
        {"io", &MVError::io},
        {"not_found", &MVError::not_found},
        {"period_parsing", &MVError::period_parsing},
        {"parsing", &MVError::parsing},
        {"period_operation", &MVError::period_operation},
        {"schedule", &MVError::make_schedule},
        {"evaluation", &MVError::evaluation},
        {"serialization", &MVError::serialization},
        {"deserialization", &MVError::deserialization},
        {"missing_value", &MVError::value_not_set},
        {"invalid_value", &MVError::invalid_value},
        {"solver", &MVError::solver},
        {"not_implemented", &MVError::not_implemented},
        {"interpolation", &MVError::interpolation},
        {"node", &MVError::node},
        {"tape", &MVError::tape},
        {"dual_forward", &MVError::dual_fwd},
        {"unexpected", &MVError::unexpected},
        {"quote_parsing", &MVError::quote_parsing},
        {"unresolved_product", &MVError::unresolved_product},
        {"instrument_resolution", &MVError::instrument_resolution},
    };
    for (const auto& [c, make] : kMakers)
        if (c == code) return make(std::move(detail));
    return std::nullopt;
}

// Portfolios inside portfolios: the depth of this thread's nesting, and the refusal of a nesting too deep to
// follow while it passes up (held here for its identity: every level above hands it on unchanged, rather than
// wrapping it once a level into a text as long as the nesting).
thread_local int portfolio_depth = 0;
thread_local PyObject* too_deep = nullptr;

struct PortfolioLevel {
    PortfolioLevel() { ++portfolio_depth; }
    ~PortfolioLevel() {
        if (--portfolio_depth == 0) Py_CLEAR(too_deep);
    }
    PortfolioLevel(const PortfolioLevel&) = delete;
    PortfolioLevel& operator=(const PortfolioLevel&) = delete;
};

// The pending RecursionError of a level that could not be entered, as the evaluation's one refusal: the depth
// reached, the limit that ended it, what to do, and the interpreter's own text innermost.
[[noreturn]] void raise_too_deep(const std::string& identifier, bool interpreter_limit) {
    nb::object cause = errors::take_pending_exception();
    if (!cause.is_valid()) throw nb::python_error();
    const std::string limit =
        interpreter_limit ? format("the interpreter's recursion limit, sys.getrecursionlimit() = {}", Py_GetRecursionLimit())
        : nesting::stack_short()
            ? format("what the {} KiB stack of this thread has room for; a thread with a larger stack, "
                     "threading.stack_size(...), follows more",
                     utils::stackroom::bounds().size / 1024)
            : format("at most {} nested evaluations", nesting::kMaxDepth);
    nb::object inner = nb::steal(PyObject_Str(cause.ptr()));
    if (!inner) throw nb::python_error();
    nb::object made = errors::support("_make_error")(
        errors::text(format("portfolio '{}' is nested {} levels deep inside other portfolios, beyond what evaluation "
                            "follows ({}): put the trades of the inner portfolios in fewer levels, such as one "
                            "Portfolio(\"BOOK\", trades): {}",
                            identifier, portfolio_depth, limit, conversion::text_arg(inner))),
        "evaluation");
    PyException_SetCause(made.ptr(), cause.release().ptr());
    Py_XDECREF(too_deep);
    too_deep = made.inc_ref().ptr();
    errors::raise(made);
}

// A member's failure as an engine error for the portfolio pricer to place. A family error comes back as the
// engine error it was made from: its code, its contexts and its message under one "Not found error: " (a
// missing fixing stays not_found, and a nested portfolio adds no second kind's words). Any other exception is
// an invalid value reading "Class: text".
MVError member_error(nb::handle exception) {
    int family = PyObject_IsInstance(exception.ptr(), errors::base_class().ptr());
    if (family < 0) errors::discard_error();
    if (family <= 0) return MVError::invalid_value(display_text(exception));
    const std::string message = text_attr(exception, "message");
    if (message.empty()) return MVError::invalid_value(display_text(exception));
    const std::string code = text_attr(exception, "code");
    std::string location = text_attr(exception, "operation");
    const std::string path = text_attr(exception, "path");
    if (!path.empty() && path != ".") location = location.empty() ? path : location + "." + path;
    auto placed = [&](MVError e) { return location.empty() ? e : std::move(e).context(location); };

    // The message is the contexts, each followed by ": ", then the kind's words and the detail.
    std::optional<MVError> rebuilt;
    std::string outer;
    if (auto probe = error_of_code(code, std::string(), exception)) {
        const std::string words = probe->to_string();  // "Not found error: " for an empty detail
        if (const auto at = message.find(words); at != std::string::npos) {
            outer = message.substr(0, at);
            if (outer.empty() || outer.ends_with(": ")) rebuilt = error_of_code(code, message.substr(at + words.size()), exception);
        }
    } else if (code == "invalid_type" || code == "date_parsing") {
        const std::string words = code == "invalid_type" ? "Invalid type error: " : "Date parsing error: ";
        if (const auto at = message.find(words); at != std::string::npos) {
            outer = message.substr(0, at);
            if (outer.empty() || outer.ends_with(": ")) rebuilt = error_of_code(code, message.substr(at + words.size()), exception);
        }
    }
    if (!rebuilt) {
        // Not an engine error's text (an exception a Python pricer made): the whole message under its code.
        outer.clear();
        rebuilt = error_of_code(code, message, exception);
        if (!rebuilt) return placed(MVError::invalid_value(message));
    }
    if (!outer.empty()) {
        outer.resize(outer.size() - 2);
        // Each context as it was where the exception lists them in the same order, else the whole chain as one.
        // A chain longer than any real nesting (portfolios inside portfolios to the depth bound) is kept as one
        // context too: each level's conversion to Python walks every context again, so a chain growing by one
        // context a level would cost the cube of the depth. The text is the same either way.
        constexpr std::size_t kContextsKeptApart = 32;
        const std::vector<std::string> contexts = texts_attr(exception, "contexts");
        std::string joined;
        for (const auto& c : contexts) joined += (joined.empty() ? "" : ": ") + c;
        if (!contexts.empty() && contexts.size() <= kContextsKeptApart && joined == outer) {
            for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) rebuilt = std::move(*rebuilt).context(*it);
        } else {
            rebuilt = std::move(*rebuilt).context(std::move(outer));
        }
    }
    return placed(std::move(*rebuilt));
}

// The member's identifier (its instrument's for a Trade, its own for a Portfolio or any object carrying one),
// or nothing when it has none that is a text.
std::optional<std::string> member_identifier(nb::handle member) {
    nb::handle named = member;
    if (const extension::PyTrade* t = extension::held_trade(member)) named = t->instrument;
    std::string id = text_attr(named, "identifier");
    if (id.empty()) return std::nullopt;
    return id;
}

bool asks_for_amounts(const std::vector<Request>& requests) {
    return std::any_of(requests.begin(), requests.end(), [](const Request& r) {
        return r.kind() == core::request::RequestKind::Value || r.kind() == core::request::RequestKind::Sensitivities;
    });
}

// The member pricer of the engine portfolio pricer: every member goes through evaluate_trade. A Python
// failure becomes the member's error text; what error boundaries pass unchanged (KeyboardInterrupt,
// SystemExit, the binding layer's errors) is kept aside and ends the whole evaluation as itself.
struct ContextMemberPricer {
    nb::object context;
    std::optional<nb::python_error>* passthrough;

    Result<EvaluationResults> evaluate(const nb::object& member, const std::vector<Request>& requests,
                                       const core::marketdatahandling::marketdata::MarketDataProvider&) const {
        nb::gil_scoped_acquire gil;
        try {
            context::ReadBorrow borrow(context);
            if (asks_for_amounts(requests))
                if (const extension::PyTrade* t = extension::held_trade(member))
                    for (const Row& row : rows())
                        if (row.quote_valued && nb::isinstance(t->instrument, row.type()) &&
                            context::pricers(borrow.get()).resolve(member).is_none())
                            errors::raise(errors::invalid_value(
                                "Portfolio monetary aggregation requires currency-valued results; rate futures return quotes"));
            nb::object out = evaluate_trade(context, borrow, member, requests);
            const results::PyEvaluationResults* r = results::held(out);
            if (!r) errors::raise(errors::invalid_value("portfolio member did not give EvaluationResults"));
            return results::to_mv(*r);
        } catch (nb::python_error& e) {
            if (!errors::is_exception(e.value()) || nb::isinstance(e.value(), errors::binding_error_type()) ||
                (too_deep && e.value().ptr() == too_deep)) {
                passthrough->emplace(std::move(e));
                return MVError::evaluation("portfolio evaluation interrupted");
            }
            return member_error(e.value());
        }
    }

    // The name the portfolio pricer gives a failed member beside its position.
    std::optional<std::string> member_name(const nb::object& member) const {
        nb::gil_scoped_acquire gil;
        try {
            return member_identifier(member);
        } catch (nb::python_error& e) {
            if (!errors::is_exception(e.value()) || nb::isinstance(e.value(), errors::binding_error_type())) {
                if (!*passthrough) passthrough->emplace(std::move(e));
            }
            return std::nullopt;
        }
    }
};

nb::object evaluate_portfolio(nb::handle context, context::ReadBorrow& borrow, const PyPortfolio& portfolio,
                              const std::vector<Request>& requests) {
    // The outer read borrow stays while members are priced: their pricers may read the context, not change it.
    context::ReadBorrow again(context);
    if (!context::initialized(again.get())) errors::raise(errors::state_error(kNotInitialized));
    auto view = errors::unwrap(context::market_view(again.get()));
    std::optional<nb::python_error> passthrough;
    pricers::portfoliopricer::PortfolioPricer<ContextMemberPricer> pricer(
        ContextMemberPricer{nb::borrow(context), &passthrough});
    // Members are many and each short: the loop over them looks for Ctrl-C itself.
    auto out = common::interrupt::interruptible([&] {
        auto r = pricer.evaluate(portfolio.engine, requests, view);
        if (passthrough) throw std::move(*passthrough);
        return r;
    });
    (void)borrow;
    // The members' answers were each checked, and their sums refuse what is not finite.
    return answer(errors::unwrap(std::move(out)));
}

// The pricer registered for the instrument's class of a Trade whose instrument no built-in row prices, so a
// class valued bare is valued inside a Trade too (the pricer gets the Trade); None otherwise.
nb::object instrument_pricer(const extension::PricerRegistry& pricers, nb::handle object) {
    if (pricers.size() == 0 || !nb::isinstance(object, extension::trade_type())) return nb::none();
    const auto& trade = nb::cast<const extension::PyTrade&>(object);
    if (trade.thread != PyThread_get_thread_ident()) return nb::none();  // refused where the Trade is read
    for (const Row& row : rows())
        if (nb::isinstance(trade.instrument, row.type())) return nb::none();
    return pricers.resolve(trade.instrument);
}

// Whether this thread is looking for the figure a refusal names by valuing the product at others: the valuations
// it makes are refused as they are.
thread_local bool advising = false;

// A refusal of a product compounding its rate whose named end date or rate would not value with these requests
// (its sensitivities passing a double before its amount does) names one that does, found by valuing the product
// at others; raised placed on its trade. Returns where the refusal holds as it is.
void advised_for_requests(nb::python_error& e, nb::handle trade, nb::handle context,
                          const std::vector<Request>& requests, nb::handle instrument) {
    if (advising || !errors::is_exception(e.value())) return;
    const int family = PyObject_IsInstance(e.value().ptr(), errors::base_class().ptr());
    if (family < 0) errors::discard_error();
    if (family <= 0) return;
    nb::object better;
    {
        advising = true;
        struct Done {
            ~Done() { advising = false; }
        } done;
        nb::list asked;
        for (const Request& r : requests) asked.append(errors::text(r.to_string()));
        try {
            better = errors::support("_advice_for_requests")(e.value(), trade, context, asked);
        } catch (nb::python_error& failed) {
            // An interrupt or exit while looking goes up as itself; any other failure leaves the refusal as it was.
            if (!errors::is_exception(failed.value())) throw;
            return;
        }
    }
    if (better.is_none()) return;
    try {
        errors::raise(better);
    } catch (nb::python_error& worded) {
        errors::placed_on_trade(worded, instrument);
    }
}

nb::object evaluate_trade(nb::handle context, context::ReadBorrow& borrow, nb::handle object,
                          const std::vector<Request>& requests) {
    const extension::PricerRegistry& pricers = context::pricers(borrow.get());
    nb::object pricer = pricers.resolve(object);
    if (pricer.is_none()) pricer = instrument_pricer(pricers, object);
    if (!pricer.is_none()) {
        // The Python pricer may use the context, even change it.
        borrow.release();
        return extension::call_pricer(pricer, object, requests, context);
    }
    if (const PyPortfolio* p = held_portfolio(object)) {
        nb::object keep = nb::borrow(object);
        PortfolioLevel depth;
        // Each nested portfolio is a level of native recursion: counted against the interpreter's recursion
        // limit, and against the evaluation depth, which holds however far that limit is raised.
        // A level is entered only with room to spare below it: the Python calls a member's evaluation makes
        // (getters, error wording, Python pricers) then find the limit here, where it is told as the nesting.
        constexpr int kHeadroom = 32;
        int entered = 0;
        while (entered < kHeadroom && !Py_EnterRecursiveCall(" while evaluating nested portfolios")) ++entered;
        for (int i = entered < kHeadroom ? 0 : 1; i < entered; ++i) Py_LeaveRecursiveCall();
        if (entered < kHeadroom) {
            if (!PyErr_ExceptionMatches(PyExc_RecursionError)) throw nb::python_error();
            raise_too_deep(p->engine.identifier(), true);
        }
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        std::optional<nesting::Level> level;
        try {
            level.emplace();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_RecursionError)) throw;
            e.restore();
            raise_too_deep(p->engine.identifier(), false);
        }
        return evaluate_portfolio(context, borrow, *p, requests);
    }
    const context::PyContext& c = borrow.get();
    if (!context::initialized(c)) errors::raise(errors::state_error(kNotInitialized));
    auto view = errors::unwrap(context::market_view(c));
    // Building the engine trade and answering market-data requests record nothing; the engine pricers
    // record around their own valuation.
    ad::tape::stop_recording_fwd();
    const extension::PyTrade* trade = extension::held_trade(object);
    if (!trade) {
        // A list or tuple of trades is what a Portfolio holds: point there.
        if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr()))
            raise_plain(PyExc_TypeError,
                        format("native pricing requires Trade(instrument, trade_date, side), not a {} of {} items: "
                               "evaluate values one trade, and several together as a Portfolio "
                               "(context.evaluate(Portfolio(\"BOOK\", trades)))",
                               PyList_Check(object.ptr()) ? "list" : "tuple", PySequence_Size(object.ptr())));
        // Plain data and classes are no products: Trade refuses them too, so point at what evaluate takes.
        PyObject* o = object.ptr();
        if (object.is_none() || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) ||
            PyDict_Check(o) || PyType_Check(o))
            raise_plain(PyExc_TypeError,
                        format("evaluate takes a Trade, a Portfolio, or a product to wrap in a Trade, such as "
                               "context.evaluate(Trade(Swap(...), trade_date=...)); got {}",
                               common::conversion::given_type_name(o)));
        raise_plain(PyExc_TypeError, "native pricing requires Trade(instrument, trade_date, side), not a bare instrument");
    }
    nb::object keep = nb::borrow(object);
    // The same Trade in the same market asked the same: the results of its last evaluation. The market is
    // named by the context's identity and generation (moved by every change of an input and at the end of
    // its with-block) and the scenario entry in force; the row is the instrument class's.
    const std::uint64_t context_id = context::identity(c), generation = context::generation(c);
    const std::uint64_t market = ::marivel::python::market::scenario::market_stamp(context_id);
    PyTypeObject* instrument_type = Py_TYPE(trade->instrument.ptr());
    if (const auto& a = trade->built.answer; a && a->context == context_id && a->generation == generation &&
                                             a->market == market && a->instrument_type == instrument_type &&
                                             a->requests == requests)
        return results::from_mv(a->results);
    for (const Row& row : rows())
        if (nb::isinstance(trade->instrument, row.type())) {
            std::optional<EvaluationResults> out;
            struct Capture {
                std::optional<EvaluationResults>* outer = captured;
                explicit Capture(std::optional<EvaluationResults>* slot) { captured = slot; }
                ~Capture() { captured = outer; }
            } capture(&out);
            // A valuation that grows the heap far gives it back as it ends (finish makes its results again once
            // its temporaries have gone, and what the row held goes back here), and so does one that leaves the
            // thread's tape holding more than that once a call from Python ends.
            const utils::heaprelease::Marked heap;
            const bool outermost = !utils::cancellation::current_flag();
            // Curves, surfaces and models a row asks for are built as it prices: Ctrl-C stops them.
            nb::object made;
            try {
                made = common::interrupt::interruptible_object(
                    [&] { return row.evaluate(Call{trade->instrument, *trade, c, requests, view}); });
            } catch (nb::python_error& e) {
                advised_for_requests(e, keep, context, requests, trade->instrument);
                errors::placed_on_trade(e, trade->instrument);
            }
            if (out)
                trade->built.answer = std::make_shared<const extension::BuiltTrade::Answer>(
                    extension::BuiltTrade::Answer{context_id, generation, market, instrument_type, requests, std::move(*out)});
            const bool tape_held = outermost && !ad::tape::is_recording() &&
                                   static_cast<double>(ad::tape::thread_tape().capacity_bytes()) >
                                       utils::heaprelease::kGrowthBytes;
            if (heap.mark().grown() || tape_held) {
                if (outermost) ad::tape::release_idle();
                utils::heaprelease::give_back();
            }
            return made;
        }
    nb::object name = nb::steal(PyObject_GetAttrString(type_of(trade->instrument).ptr(), "__name__"));
    if (!name) throw nb::python_error();
    nb::object text = nb::steal(PyObject_Str(name.ptr()));
    if (!text) throw nb::python_error();
    errors::raise(errors::invalid_value(format(
        "no native pricer for instrument type '{}'; call context.register_pricer(TradeType, pricer)", conversion::text_arg(text))));
}

}  // namespace

RowRegistrar::RowRegistrar(Row row) {
    auto& table = row_table();
    auto at = std::upper_bound(table.begin(), table.end(), row.order, [](int order, const Row& r) { return order < r.order; });
    table.insert(at, row);
}

const std::vector<Row>& rows() { return row_table(); }

nb::object evaluate(nb::handle context, nb::handle trade, nb::handle requests) {
    if (!requests.is_none() && (PyUnicode_Check(requests.ptr()) || !PySequence_Check(requests.ptr())))
        raise_plain(PyExc_TypeError, format("argument 'requests': expected a sequence of requests, got {}",
                                            common::conversion::given_type_name(requests.ptr())));
    context::ReadBorrow borrow(context);
    if (!context::initialized(borrow.get())) errors::raise(errors::state_error(kNotInitialized));
    std::vector<Request> reqs = requests.is_none() ? std::vector<Request>{Request::value()}
                                                   : conversion::extract_requests(nb::list(requests));
    return evaluate_trade(context, borrow, trade, reqs);
}

nb::object finish(Result<EvaluationResults> results) {
    EvaluationResults r = errors::unwrap(std::move(results));
    errors::unwrap(core::evaluationresults::check_finite(r));
    if (utils::heaprelease::marked_grown()) {
        // Made among the valuation's temporaries, near the heap's top, where they would keep all below them
        // mapped: made again once the temporaries have gone back (the tape's arrays with them: every valuation
        // that records starts by emptying it), below them, and the first ones freed.
        ad::tape::release_idle();
        utils::heaprelease::give_back();
        try {
            EvaluationResults again = r;
            r = std::move(again);
        } catch (const std::bad_alloc&) {
        }
        utils::heaprelease::give_back();
    }
    return answer(std::move(r));
}

std::unique_ptr<core::collateral::DiscountPolicy> csa_policy(const context::PyContext& c) {
    return std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(context::engine(c).csa_policy());
}

std::string missing_pricer_configuration(std::string_view instrument_type, std::string_view trade,
                                         std::string_view model, std::string_view pricer,
                                         std::string_view model_index, std::string_view tail) {
    return format("{} requires a pricer configuration: trade {} is valued on {} that the context's "
                  "pricer_configurations provide, such as PricerConfiguration.from_dict({{\"instrument_type\": "
                  "\"{}\", \"pricer\": {}, \"models\": [{{\"market_index\": {}, \"model\": {{\"HullWhite\": "
                  "{{\"alpha\": 0.03, \"parameter_source\": {{\"Fixed\": {{\"sigma\": 0.01}}}}}}}}}}]}}){}",
                  instrument_type, trade, model, instrument_type, pricer, model_index, tail);
}

core::collateral::FixedIncomeDiscountPolicy bond_discount_policy(const context::PyContext& c, bool prefer_instrument_index) {
    const auto& e = context::engine(c);
    auto policy = [&] {
        if (const auto& own = context::fixed_income_policy(c)) return own->build().with_refusal_hint(e.csa_policy());
        return core::collateral::FixedIncomeDiscountPolicy(prefer_instrument_index)
            .with_discount_curve_index(e.base_currency(), e.base_index())
            .with_refusal_hint(e.csa_policy());
    }();
    if (e.csa_chosen()) return policy;
    std::vector<indices::marketindex::MarketIndex> curves;
    curves.reserve(e.curve_configurations().size());
    for (const auto& configuration : e.curve_configurations()) curves.push_back(configuration.market_index);
    return std::move(policy).with_default_csa(std::move(curves));
}

core::collateral::FixedIncomeDiscountPolicy build_loan_discount_policy(const context::PyContext& c) {
    return bond_discount_policy(c, false);
}

nb::handle portfolio_type() {
    static nb::handle type = register_portfolio();
    return type;
}

MARIVEL_REGISTER_CLASS(Portfolio, portfolio_type);

}  // namespace marivel::python::pricing::dispatch
