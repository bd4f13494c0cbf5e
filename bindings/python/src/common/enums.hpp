/*
 * Describes engine enumerations to Python as compile-time data. An enumeration struct derives from
 * EngineEnum with itself and the engine type as template arguments, then supplies a class name, a
 * doc string, the member names and a parallel array of engine values, so position links a Python
 * name to an engine value. The engine array is either taken from a constant in the engine's own
 * header or built here by sequence() from consecutive integers. Some structs add hooks for the
 * engine's own spelling, extra properties or methods, or a looser name reader. MarketIndex and
 * Request stand outside this scheme: they convert whole engine values to Python objects and back,
 * and parse text into them.
 */
#pragma once
// The Python enumeration classes. Plain classes intern their members (PlainEnum); MarketIndex and
// Request are value classes whose objects carry data.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "common/pyenum.hpp"
#include "core/request.hpp"
#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/optiontype.hpp"
#include "instruments/rates/capfloor.hpp"
#include "instruments/rates/capletfloorlet.hpp"
#include "instruments/rates/europeanswaption.hpp"
#include "math/interpolation/interpolator.hpp"
#include "quotes/quote.hpp"
#include "quotes/scenario.hpp"
#include "rates/compounding.hpp"
#include "time/calendars/australia.hpp"
#include "time/calendars/brazil.hpp"
#include "time/calendars/canada.hpp"
#include "time/calendars/china.hpp"
#include "time/calendars/jointcalendar.hpp"
#include "time/calendars/newzealand.hpp"
#include "time/calendars/southkorea.hpp"
#include "time/calendars/unitedstates.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::python::common::enums {

using SV = std::string_view;

// Engine enumerations numbered 0..N-1 in declaration order.
template <class E, std::size_t N>
constexpr std::array<E, N> sequence() {
    // The braces give the elements a value before the loop overwrites them, so the array is fully
    // initialised throughout constant evaluation.
    std::array<E, N> a{};
    // With N = 3 the result holds the engine values 0, 1 and 2. The cast does not check that an
    // enumerator with that number exists, so N has to equal the number of enumerators: too small
    // drops the last ones, too large yields values that have no name. An engine enumeration with
    // gaps or a start other than zero cannot use this helper.
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<E>(i);
    return a;
}

// The struct passes itself to its base, so the base can read these constants without virtual
// calls. Level is still incomplete while the base class is instantiated, which means the base can
// use them inside member function bodies but not in its own class-level declarations.
struct Level : EngineEnum<Level, quotes::quote::Level> {
    static constexpr const char* kName = "Level";
    static constexpr const char* kDoc = "The quote level market data is built and calibrated from.";
    // The explicit size guards one direction only: a fourth name fails to compile, but a missing
    // one leaves an empty string_view at the end without a diagnostic. The same holds for the
    // other kNames arrays below.
    static constexpr std::array<SV, 3> kNames = {"Mid", "Bid", "Ask"};
    // Taken from the engine's constant, so the values and their order are decided there. A change
    // of order or length in that list has to be mirrored in kNames, here and in the other structs
    // that borrow an engine list.
    static constexpr auto kEngineMembers = quotes::quote::kLevels;
};

// Names and engine values are parallel: LogLinear at position 1 stands for the second entry of
// kInterpolators.
struct Interpolator : EngineEnum<Interpolator, math::interpolation::interpolator::Interpolator> {
    static constexpr const char* kName = "Interpolator";
    static constexpr const char* kDoc = "How a curve interpolates between its pillars.";
    static constexpr std::array<SV, 3> kNames = {"Linear", "LogLinear", "CubicSpline"};
    static constexpr auto kEngineMembers = math::interpolation::interpolator::kInterpolators;
};

struct UnitedStatesMarket : EngineEnum<UnitedStatesMarket, time::calendars::unitedstates::Market> {
    // The 7 is written by hand here and again in kNames; both have to change together when the
    // engine gains a market. The values run from 0 to 6.
    static constexpr auto kEngineMembers = sequence<time::calendars::unitedstates::Market, 7>();
    // Forwards to the engine's own naming function, so the engine's spelling is obtained
    // separately from the Python names in kNames and the two need not be equal.
    static SV engine_name(time::calendars::unitedstates::Market m) { return time::calendars::unitedstates::market_name(m); }
    static constexpr const char* kName = "UnitedStatesMarket";
    static constexpr const char* kDoc = "Market variant of the United States holiday calendar.";
    // Order carries meaning: Settlement stands at 0, Nyse at 2 and Sofr at 6, matching the
    // integers that sequence() casts. Sorting or regrouping the names would attach them to other
    // calendars while still compiling.
    static constexpr std::array<SV, 7> kNames = {"Settlement", "LiborImpact", "Nyse",  "GovernmentBond",
                                                 "Nerc",       "FederalReserve", "Sofr"};
};

struct BrazilMarket : EngineEnum<BrazilMarket, time::calendars::brazil::Market> {
    // Yields the engine values 0 and 1, which kNames presents as Settlement and Exchange.
    static constexpr auto kEngineMembers = sequence<time::calendars::brazil::Market, 2>();
    static SV engine_name(time::calendars::brazil::Market m) { return time::calendars::brazil::market_name(m); }
    static constexpr const char* kName = "BrazilMarket";
    static constexpr const char* kDoc = "Market variant of the Brazil calendar.";
    static constexpr std::array<SV, 2> kNames = {"Settlement", "Exchange"};
};

struct AustraliaMarket : EngineEnum<AustraliaMarket, time::calendars::australia::Market> {
    // Position 1 is ASX here, whereas the same number means another exchange in the sibling
    // structs. The distinct engine Market types keep such equal numbers from being mixed up.
    static constexpr auto kEngineMembers = sequence<time::calendars::australia::Market, 2>();
    static SV engine_name(time::calendars::australia::Market m) { return time::calendars::australia::market_name(m); }
    static constexpr const char* kName = "AustraliaMarket";
    static constexpr const char* kDoc = "Market variant of the Australia calendar.";
    static constexpr std::array<SV, 2> kNames = {"Settlement", "ASX"};
};

struct CanadaMarket : EngineEnum<CanadaMarket, time::calendars::canada::Market> {
    static constexpr auto kEngineMembers = sequence<time::calendars::canada::Market, 2>();
    static SV engine_name(time::calendars::canada::Market m) { return time::calendars::canada::market_name(m); }
    static constexpr const char* kName = "CanadaMarket";
    static constexpr const char* kDoc = "Market variant of the Canada calendar.";
    static constexpr std::array<SV, 2> kNames = {"Settlement", "TSX"};
};

struct NewZealandMarket : EngineEnum<NewZealandMarket, time::calendars::newzealand::Market> {
    // Unlike most of the market structs here, this one has no Settlement member, so value 0 is
    // Wellington; code working across countries cannot assume a common first name.
    static constexpr auto kEngineMembers = sequence<time::calendars::newzealand::Market, 2>();
    static SV engine_name(time::calendars::newzealand::Market m) { return time::calendars::newzealand::market_name(m); }
    static constexpr const char* kName = "NewZealandMarket";
    static constexpr const char* kDoc = "Market variant of the NewZealand calendar.";
    static constexpr std::array<SV, 2> kNames = {"Wellington", "Auckland"};
};

struct SouthKoreaMarket : EngineEnum<SouthKoreaMarket, time::calendars::southkorea::Market> {
    static constexpr auto kEngineMembers = sequence<time::calendars::southkorea::Market, 2>();
    static SV engine_name(time::calendars::southkorea::Market m) { return time::calendars::southkorea::market_name(m); }
    static constexpr const char* kName = "SouthKoreaMarket";
    static constexpr const char* kDoc = "Market variant of the SouthKorea calendar.";
    static constexpr std::array<SV, 2> kNames = {"Settlement", "KRX"};
};

struct ChinaMarket : EngineEnum<ChinaMarket, time::calendars::china::Market> {
    // Value 0 is SSE and value 1 is IB; there is no Settlement member here either.
    static constexpr auto kEngineMembers = sequence<time::calendars::china::Market, 2>();
    static SV engine_name(time::calendars::china::Market m) { return time::calendars::china::market_name(m); }
    static constexpr const char* kName = "ChinaMarket";
    static constexpr const char* kDoc = "Market variant of the China calendar.";
    static constexpr std::array<SV, 2> kNames = {"SSE", "IB"};
};

struct JointCalendarRule : EngineEnum<JointCalendarRule, time::calendars::jointcalendar::JointCalendarRule> {
    // The two rules are opposites in effect, so their order matters: 0 is JoinHolidays and 1 is
    // JoinBusinessDays. Swapping the names alone would silently reverse how joint calendars are
    // read from Python.
    static constexpr auto kEngineMembers = sequence<time::calendars::jointcalendar::JointCalendarRule, 2>();
    static SV engine_name(time::calendars::jointcalendar::JointCalendarRule r) { return time::calendars::jointcalendar::rule_name(r); }
    static constexpr const char* kName = "JointCalendarRule";
    static constexpr const char* kDoc = "How a joint calendar combines the business days of its members.";
    static constexpr std::array<SV, 2> kNames = {"JoinHolidays", "JoinBusinessDays"};
};

// Members are keyed by the Code enumeration nested in the engine's Currency class, not by the
// class itself, which engine_name has to construct from a code.
struct Currency : EngineEnum<Currency, currencies::currency::Currency::Code> {
    static constexpr const char* kName = "Currency";
    static constexpr const char* kDoc = "A currency, named by its ISO code.";
    static constexpr std::array<SV, 25> kNames = {"USD", "EUR", "JPY", "ZAR", "CLP", "CLF", "CHF", "BRL", "COP",
                                                  "MXN", "AUD", "CAD", "CNY", "GBP", "NZD", "NOK", "SEK", "PEN",
                                                  "CNH", "INR", "TWD", "HKD", "KRW", "DKK", "IDR"};
    // Built in place by an immediately invoked lambda that does the same work as sequence(). Index
    // i becomes code i, so USD is 0, GBP is 13 and IDR is 24. A currency inserted in the middle of
    // the engine's codes shifts the later ones, and kNames must be shifted in the same way.
    static constexpr std::array<currencies::currency::Currency::Code, 25> kEngineMembers = [] {
        std::array<currencies::currency::Currency::Code, 25> a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<currencies::currency::Currency::Code>(i);
        return a;
    }();
    // The Currency built here is a temporary that is gone when the function returns, while the
    // result is a view that owns no text. as_str() must therefore return characters that outlive
    // the object, such as a string literal.
    static SV engine_name(currencies::currency::Currency::Code c) {
        return currencies::currency::Currency(c).as_str();
    }
    // Python's attribute descriptors keep pointers into this table instead of copying it, so it
    // must live as long as the class and end with an all-null entry.
    static PyGetSetDef* getset();
};

// Besides the two member names, this class reads shorter spellings through read_name, so "pay" and
// "short" both give PayShort.
struct Side : EngineEnum<Side, core::trade::Side> {
    static constexpr const char* kName = "Side";
    static constexpr const char* kDoc = "Which way a trade's cashflows run.";
    static constexpr std::array<SV, 2> kNames = {"LongReceive", "PayShort"};
    static constexpr auto kEngineMembers = core::trade::kSides;
    // long, receive, longreceive / pay, short, payshort, in any ASCII case.
    static Result<std::uint8_t> read_name(std::string_view text);
    // The method table has the same lifetime and null-terminator rules as a getset table, since
    // Python's method objects point into it.
    static PyMethodDef* methods();
};

struct Compounding : EngineEnum<Compounding, rates::compounding::Compounding> {
    static constexpr const char* kName = "Compounding";
    static constexpr const char* kDoc = "How interest compounds.";
    static constexpr std::array<SV, 5> kNames = {"Simple", "Compounded", "Continuous", "SimpleThenCompounded",
                                                 "CompoundedThenSimple"};
    static constexpr auto kEngineMembers = rates::compounding::kCompoundings;
};

struct Frequency : EngineEnum<Frequency, time::enums::Frequency> {
    // Uses the engine's own list instead of sequence(), so nothing here relies on the numeric
    // values being consecutive or starting at zero. Only the order of the list matters: Annual is
    // the third entry, whatever its number.
    static constexpr auto kEngineMembers = time::enums::kFrequencies;
    static constexpr const char* kName = "Frequency";
    static constexpr const char* kDoc = "How often payments or coupons fall.";
    static constexpr std::array<SV, 13> kNames = {"NoFrequency", "Once",     "Annual",          "Semiannual",
                                                  "EveryFourthMonth", "Quarterly", "Bimonthly", "Monthly",
                                                  "EveryFourthWeek",  "Biweekly",  "Weekly",    "Daily",
                                                  "OtherFrequency"};
};

struct DayCounter : EngineEnum<DayCounter, time::daycounter::DayCounter> {
    static constexpr auto kEngineMembers = time::daycounter::kDayCounters;
    static constexpr const char* kName = "DayCounter";
    static constexpr const char* kDoc = "The day-count convention.";
    // Thirty360 and Thirty360US are separate members at positions 2 and 3, so a name has to be
    // matched whole and not by prefix.
    static constexpr std::array<SV, 6> kNames = {"Actual360",    "Actual365",  "Thirty360", "Thirty360US",
                                                 "ActualActual", "Business252"};
    // Declares Python methods beyond the plain members; the returned table must remain valid for
    // the life of the class.
    static PyMethodDef* methods();
};

struct TimeUnit : EngineEnum<TimeUnit, time::enums::TimeUnit> {
    static constexpr auto kEngineMembers = time::enums::kTimeUnits;
    static constexpr const char* kName = "TimeUnit";
    static constexpr const char* kDoc = "A unit of calendar time.";
    static constexpr std::array<SV, 4> kNames = {"Days", "Weeks", "Months", "Years"};
};

struct BusinessDayConvention : EngineEnum<BusinessDayConvention, time::enums::BusinessDayConvention> {
    static constexpr auto kEngineMembers = time::enums::kBusinessDayConventions;
    static constexpr const char* kName = "BusinessDayConvention";
    static constexpr const char* kDoc = "How a date is moved onto a business day.";
    // Seven names in the order of the engine's list. Unadjusted is a member in its own right at
    // position 5, not the absence of a convention.
    static constexpr std::array<SV, 7> kNames = {"Following",         "ModifiedFollowing", "HalfMonthModifiedFollowing",
                                                 "Preceding",         "ModifiedPreceding", "Unadjusted",
                                                 "Nearest"};
};

struct DateGenerationRule : EngineEnum<DateGenerationRule, time::enums::DateGenerationRule> {
    static constexpr auto kEngineMembers = time::enums::kDateGenerationRules;
    static constexpr const char* kName = "DateGenerationRule";
    static constexpr const char* kDoc = "How a schedule generates its dates.";
    // Position decides the meaning, and several names differ only by a suffix: ThirdWednesday is 3
    // and ThirdWednesdayInclusive 4, Twentieth is 5 and TwentiethIMM 6, CDS is 8 and CDS2015 9.
    static constexpr std::array<SV, 10> kNames = {"Backward",  "Forward",      "Zero",   "ThirdWednesday",
                                                  "ThirdWednesdayInclusive", "Twentieth", "TwentiethIMM",
                                                  "OldCDS",    "CDS",          "CDS2015"};
};

struct VolatilityType : EngineEnum<VolatilityType, volatility::volatilityindexing::VolatilityType> {
    static constexpr const char* kName = "VolatilityType";
    static constexpr const char* kDoc = "How a volatility is quoted.";
    static constexpr std::array<SV, 2> kNames = {"Black", "Normal"};
    static constexpr auto kEngineMembers = volatility::volatilityindexing::kVolatilityTypes;
};

struct SmileType : EngineEnum<SmileType, volatility::volatilityindexing::SmileType> {
    static constexpr const char* kName = "SmileType";
    static constexpr const char* kDoc = "What the smile axis of a volatility surface or cube measures.";
    static constexpr std::array<SV, 3> kNames = {"Strike", "Delta", "LogMoneyness"};
    static constexpr auto kEngineMembers = volatility::volatilityindexing::kSmileTypes;
};

struct ScenarioType : EngineEnum<ScenarioType, quotes::scenario::ScenarioType> {
    static constexpr const char* kName = "ScenarioType";
    static constexpr const char* kDoc = "How a scenario shock acts on a quote value.";
    // Absolute comes first and Relative second, in step with kScenarioTypes; exchanged names would
    // make a shock of 0.01 act in the other way without any error.
    static constexpr std::array<SV, 2> kNames = {"Absolute", "Relative"};
    static constexpr auto kEngineMembers = quotes::scenario::kScenarioTypes;
};

struct OptionType : EngineEnum<OptionType, instruments::optiontype::OptionType> {
    static constexpr const char* kName = "OptionType";
    static constexpr const char* kDoc = "Call or put payoff of a European equity or FX option.";
    static constexpr std::array<SV, 2> kNames = {"Call", "Put"};
    static constexpr auto kEngineMembers = instruments::optiontype::kOptionTypes;
};

struct CapFloorType : EngineEnum<CapFloorType, instruments::rates::capfloor::CapFloorType> {
    static constexpr const char* kName = "CapFloorType";
    static constexpr const char* kDoc = "Whether a cap/floor product is a cap or a floor.";
    static constexpr std::array<SV, 2> kNames = {"Cap", "Floor"};
    static constexpr auto kEngineMembers = instruments::rates::capfloor::kCapFloorTypes;
};

// Kept apart from CapFloorType although both have two members in the cap-then-floor order: the
// engine types differ, so a value of one cannot stand in for the other.
struct CapletFloorletType : EngineEnum<CapletFloorletType, instruments::rates::capletfloorlet::CapletFloorletType> {
    static constexpr const char* kName = "CapletFloorletType";
    static constexpr const char* kDoc = "Whether a single-period option is a caplet or a floorlet.";
    static constexpr std::array<SV, 2> kNames = {"Caplet", "Floorlet"};
    static constexpr auto kEngineMembers = instruments::rates::capletfloorlet::kCapletFloorletTypes;
};

struct PaymentStructure : EngineEnum<PaymentStructure, instruments::cashflows::makeleg::PaymentStructure> {
    static constexpr const char* kName = "PaymentStructure";
    static constexpr const char* kDoc = "How a leg amortises its notional.";
    // Zero is also a DateGenerationRule name. The arrays belong to their own structs, so the
    // shared spelling causes no clash, but a bare name does not identify its enumeration.
    static constexpr std::array<SV, 5> kNames = {"Bullet", "EqualPayments", "EqualRedemptions", "Zero", "Other"};
    static constexpr auto kEngineMembers = instruments::cashflows::makeleg::kPaymentStructures;
};

struct SwaptionType : EngineEnum<SwaptionType, instruments::rates::europeanswaption::SwaptionType> {
    static constexpr const char* kName = "SwaptionType";
    static constexpr const char* kDoc = "Whether a European swaption is a payer or a receiver swaption.";
    static constexpr std::array<SV, 2> kNames = {"Payer", "Receiver"};
    static constexpr auto kEngineMembers = instruments::rates::europeanswaption::kSwaptionTypes;
};

// Market indices: the 50 plain indices are class constants; conversions from engine values make new
// objects every time.
struct MarketIndex {
    using Engine = indices::marketindex::MarketIndex;
    // MarketIndex does not derive from EngineEnum, so it declares its own class object and
    // conversions. As these make a fresh object each time, two Python objects for the same index
    // can be distinct, and code must compare them by value and not by identity.
    static PyTypeObject* type_object();
    // A new object holding a copy of the value.
    static PyObject* from_engine_object(const Engine& value);
    // A copy of the held value when obj is a MarketIndex; nullopt otherwise (never raises).
    static std::optional<Engine> extract(PyObject* obj);
    // One of the 50 plain names, ASCII case folded, nothing trimmed.
    static Result<Engine> parse(std::string_view text);
};

// What an evaluation asks for; FairRate carries a zero-based target.
struct Request {
    using Engine = core::request::Request;
    // Like MarketIndex, this class stands outside EngineEnum, because a request can hold a target
    // as well as its kind: FairRate(0) and FairRate(1) are different values of one kind, which a
    // fixed table of names could not express.
    static PyTypeObject* type_object();
    // Takes the engine value by reference and returns a raw object pointer, so C++ gives no
    // automatic release of the result; the caller has to manage its reference.
    static PyObject* from_engine_object(const Engine& value);
    // A list of new Request objects in the same order.
    static PyObject* from_engine_list(const std::vector<Engine>& values);
    // The optional keeps failure apart from a valid request, so callers must test it before
    // reading the value.
    static std::optional<Engine> extract(PyObject* obj);
    // Trimmed, lower-cased, underscores dropped; npv/ytm aliases and FairRate(N).
    static Result<Engine> parse(std::string_view text);
};

// Type getters of the class registry: the class object, made and made known to the argument
// conversions on first call. Raise the pending Python error when the class cannot be made.
template <class D>
nanobind::handle registered();

}  // namespace marivel::python::common::enums
