#pragma once
// The Python enumeration classes. Plain classes intern their members (PlainEnum); MarketIndex and
// Request are value classes whose objects carry data.
#include <Python.h>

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
#include "volatility/volatilityindexing.hpp"

namespace marivel::python::common::enums {

using SV = std::string_view;

struct Level : EngineEnum<Level, quotes::quote::Level> {
    static constexpr const char* kName = "Level";
    static constexpr const char* kDoc = "The quote level market data is built and calibrated from.";
    static constexpr std::array<SV, 3> kNames = {"Mid", "Bid", "Ask"};
    static constexpr auto kEngineMembers = quotes::quote::kLevels;
};

struct Interpolator : EngineEnum<Interpolator, math::interpolation::interpolator::Interpolator> {
    static constexpr const char* kName = "Interpolator";
    static constexpr const char* kDoc = "How a curve interpolates between its pillars.";
    static constexpr std::array<SV, 3> kNames = {"Linear", "LogLinear", "CubicSpline"};
    static constexpr auto kEngineMembers = math::interpolation::interpolator::kInterpolators;
};

struct UnitedStatesMarket : PlainEnum<UnitedStatesMarket> {
    static constexpr const char* kName = "UnitedStatesMarket";
    static constexpr const char* kDoc = "Market variant of the United States holiday calendar.";
    static constexpr std::array<SV, 7> kNames = {"Settlement", "LiborImpact", "Nyse",  "GovernmentBond",
                                                 "Nerc",       "FederalReserve", "Sofr"};
};

struct BrazilMarket : PlainEnum<BrazilMarket> {
    static constexpr const char* kName = "BrazilMarket";
    static constexpr const char* kDoc = "Market variant of the Brazil calendar.";
    static constexpr std::array<SV, 2> kNames = {"Settlement", "Exchange"};
};

struct AustraliaMarket : PlainEnum<AustraliaMarket> {
    static constexpr const char* kName = "AustraliaMarket";
    static constexpr const char* kDoc = "Market variant of the Australia calendar.";
    static constexpr std::array<SV, 2> kNames = {"Settlement", "ASX"};
};

struct CanadaMarket : PlainEnum<CanadaMarket> {
    static constexpr const char* kName = "CanadaMarket";
    static constexpr const char* kDoc = "Market variant of the Canada calendar.";
    static constexpr std::array<SV, 2> kNames = {"Settlement", "TSX"};
};

struct NewZealandMarket : PlainEnum<NewZealandMarket> {
    static constexpr const char* kName = "NewZealandMarket";
    static constexpr const char* kDoc = "Market variant of the NewZealand calendar.";
    static constexpr std::array<SV, 2> kNames = {"Wellington", "Auckland"};
};

struct SouthKoreaMarket : PlainEnum<SouthKoreaMarket> {
    static constexpr const char* kName = "SouthKoreaMarket";
    static constexpr const char* kDoc = "Market variant of the SouthKorea calendar.";
    static constexpr std::array<SV, 2> kNames = {"Settlement", "KRX"};
};

struct ChinaMarket : PlainEnum<ChinaMarket> {
    static constexpr const char* kName = "ChinaMarket";
    static constexpr const char* kDoc = "Market variant of the China calendar.";
    static constexpr std::array<SV, 2> kNames = {"SSE", "IB"};
};

struct JointCalendarRule : PlainEnum<JointCalendarRule> {
    static constexpr const char* kName = "JointCalendarRule";
    static constexpr const char* kDoc = "How a joint calendar combines the business days of its members.";
    static constexpr std::array<SV, 2> kNames = {"JoinHolidays", "JoinBusinessDays"};
};

struct Currency : EngineEnum<Currency, currencies::currency::Currency::Code> {
    static constexpr const char* kName = "Currency";
    static constexpr const char* kDoc = "A currency, named by its ISO code.";
    static constexpr std::array<SV, 25> kNames = {"USD", "EUR", "JPY", "ZAR", "CLP", "CLF", "CHF", "BRL", "COP",
                                                  "MXN", "AUD", "CAD", "CNY", "GBP", "NZD", "NOK", "SEK", "PEN",
                                                  "CNH", "INR", "TWD", "HKD", "KRW", "DKK", "IDR"};
    static constexpr std::array<currencies::currency::Currency::Code, 25> kEngineMembers = [] {
        std::array<currencies::currency::Currency::Code, 25> a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<currencies::currency::Currency::Code>(i);
        return a;
    }();
    static SV engine_name(currencies::currency::Currency::Code c) {
        return currencies::currency::Currency(c).as_str();
    }
    static PyGetSetDef* getset();
};

struct Side : EngineEnum<Side, core::trade::Side> {
    static constexpr const char* kName = "Side";
    static constexpr const char* kDoc = "Which way a trade's cashflows run.";
    static constexpr std::array<SV, 2> kNames = {"LongReceive", "PayShort"};
    static constexpr auto kEngineMembers = core::trade::kSides;
    // long, receive, longreceive / pay, short, payshort, in any ASCII case.
    static Result<std::uint8_t> read_name(std::string_view text);
    static PyMethodDef* methods();
};

struct Compounding : EngineEnum<Compounding, rates::compounding::Compounding> {
    static constexpr const char* kName = "Compounding";
    static constexpr const char* kDoc = "How interest compounds.";
    static constexpr std::array<SV, 5> kNames = {"Simple", "Compounded", "Continuous", "SimpleThenCompounded",
                                                 "CompoundedThenSimple"};
    static constexpr auto kEngineMembers = rates::compounding::kCompoundings;
};

struct Frequency : PlainEnum<Frequency> {
    static constexpr const char* kName = "Frequency";
    static constexpr const char* kDoc = "How often payments or coupons fall.";
    static constexpr std::array<SV, 13> kNames = {"NoFrequency", "Once",     "Annual",          "Semiannual",
                                                  "EveryFourthMonth", "Quarterly", "Bimonthly", "Monthly",
                                                  "EveryFourthWeek",  "Biweekly",  "Weekly",    "Daily",
                                                  "OtherFrequency"};
};

struct DayCounter : PlainEnum<DayCounter> {
    static constexpr const char* kName = "DayCounter";
    static constexpr const char* kDoc = "The day-count convention.";
    static constexpr std::array<SV, 6> kNames = {"Actual360",    "Actual365",  "Thirty360", "Thirty360US",
                                                 "ActualActual", "Business252"};
};

struct TimeUnit : PlainEnum<TimeUnit> {
    static constexpr const char* kName = "TimeUnit";
    static constexpr const char* kDoc = "A unit of calendar time.";
    static constexpr std::array<SV, 4> kNames = {"Days", "Weeks", "Months", "Years"};
};

struct BusinessDayConvention : PlainEnum<BusinessDayConvention> {
    static constexpr const char* kName = "BusinessDayConvention";
    static constexpr const char* kDoc = "How a date is moved onto a business day.";
    static constexpr std::array<SV, 7> kNames = {"Following",         "ModifiedFollowing", "HalfMonthModifiedFollowing",
                                                 "Preceding",         "ModifiedPreceding", "Unadjusted",
                                                 "Nearest"};
};

struct DateGenerationRule : PlainEnum<DateGenerationRule> {
    static constexpr const char* kName = "DateGenerationRule";
    static constexpr const char* kDoc = "How a schedule generates its dates.";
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

struct CapletFloorletType : EngineEnum<CapletFloorletType, instruments::rates::capletfloorlet::CapletFloorletType> {
    static constexpr const char* kName = "CapletFloorletType";
    static constexpr const char* kDoc = "Whether a single-period option is a caplet or a floorlet.";
    static constexpr std::array<SV, 2> kNames = {"Caplet", "Floorlet"};
    static constexpr auto kEngineMembers = instruments::rates::capletfloorlet::kCapletFloorletTypes;
};

struct PaymentStructure : EngineEnum<PaymentStructure, instruments::cashflows::makeleg::PaymentStructure> {
    static constexpr const char* kName = "PaymentStructure";
    static constexpr const char* kDoc = "How a leg amortises its notional.";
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
    static PyTypeObject* type_object();
    static PyObject* from_engine_object(const Engine& value);
    // A list of new Request objects in the same order.
    static PyObject* from_engine_list(const std::vector<Engine>& values);
    static std::optional<Engine> extract(PyObject* obj);
    // Trimmed, lower-cased, underscores dropped; npv/ytm aliases and FairRate(N).
    static Result<Engine> parse(std::string_view text);
};

// The type objects of the first 27 enumeration classes, in registration order (SwaptionType is
// registered later, after the extension classes).
struct NamedType {
    const char* name;
    PyTypeObject* (*type_object)();
};
const std::array<NamedType, 27>& leading_enum_classes();

}  // namespace marivel::python::common::enums
