// The dispatch from a market index to the conventions of its rate index.
#include <array>

#include "indices/marketindex.hpp"
#include "indices/rateindices/fedfunds.hpp"
#include "indices/rateindices/cdi.hpp"
#include "indices/rateindices/destr.hpp"
#include "indices/rateindices/kofr.hpp"
#include "indices/rateindices/zaronia.hpp"
#include "indices/rateindices/bbsw.hpp"
#include "indices/rateindices/bkbm.hpp"
#include "indices/rateindices/nibor.hpp"
#include "indices/rateindices/shibor.hpp"
#include "indices/rateindices/euribor.hpp"
#include "indices/rateindices/sofr.hpp"
#include "indices/rateindices/estr.hpp"
#include "indices/rateindices/sonia.hpp"
#include "indices/rateindices/tonar.hpp"
#include "indices/rateindices/tibor.hpp"
#include "indices/rateindices/saron.hpp"
#include "indices/rateindices/corra.hpp"
#include "indices/rateindices/aonia.hpp"
#include "indices/rateindices/nzonia.hpp"
#include "indices/rateindices/nowa.hpp"
#include "indices/rateindices/swestr.hpp"
#include "indices/rateindices/icp.hpp"

namespace marivel::indices::marketindex {
namespace {
namespace ri = rateindices;

using Table = std::array<const rateindex::RateIndexDetails*, MarketIndex::rate_index_count>;

// One constant instance per index; the handles point at them.
template <class T>
const rateindex::RateIndexDetails* instance() {
    // Each T gets its own static, built on the first call and kept until the program ends, so the
    // pointer returned below stays valid for as long as the table holds it.
    static const T details{};
    return &details;
}

// Entry k belongs to variant k whatever the order of the list.
template <class... T>
Table make_details() {
    // Each type must appear once in the list: with the count equal and the kinds all different, 49
    // types fill slots 0 to 48 and none stays null.
    static_assert(sizeof...(T) == MarketIndex::rate_index_count);
    // Starts with null pointers because the fold below fills slots by kind, not in sequence.
    // Euribor1wIndex lands in slot 26 wherever it stands in the list.
    Table out{};
    ((out[static_cast<std::size_t>(T::kind)] = instance<T>()), ...);
    return out;
}

// Builds the table on the first call and hands out the same one afterwards. As a function-local
// static it does not depend on the initialization order of other source files.
const Table& details() {
    // A new rate index needs its class in this list, a row in kRows and a variant inside the rate
    // index count.
    static const Table table = make_details<
    ri::fedfunds::FedFundsIndex,
    ri::cdi::CDIIndex,
    ri::destr::DESTRIndex,
    ri::kofr::KOFRIndex,
    ri::zaronia::ZARONIAIndex,
    ri::bbsw::BBSW1mIndex,
    ri::bbsw::BBSW2mIndex,
    ri::bbsw::BBSW3mIndex,
    ri::bbsw::BBSW4mIndex,
    ri::bbsw::BBSW6mIndex,
    ri::bkbm::BKBM1mIndex,
    ri::bkbm::BKBM2mIndex,
    ri::bkbm::BKBM3mIndex,
    ri::bkbm::BKBM4mIndex,
    ri::bkbm::BKBM6mIndex,
    ri::nibor::NIBOR1mIndex,
    ri::nibor::NIBOR3mIndex,
    ri::nibor::NIBOR6mIndex,
    ri::nibor::NIBOR12mIndex,
    ri::shibor::SHIBOR1dIndex,
    ri::shibor::SHIBOR1wIndex,
    ri::shibor::SHIBOR2wIndex,
    ri::shibor::SHIBOR1mIndex,
    ri::shibor::SHIBOR3mIndex,
    ri::shibor::SHIBOR6mIndex,
    ri::shibor::SHIBOR12mIndex,
    ri::euribor::Euribor1wIndex,
    ri::sofr::SOFRIndex,
    ri::sofr::SOFRCompoundedIndex,
    ri::sofr::TermSOFR1mIndex,
    ri::sofr::TermSOFR3mIndex,
    ri::sofr::TermSOFR6mIndex,
    ri::sofr::TermSOFR12mIndex,
    ri::estr::ESTRIndex,
    ri::euribor::Euribor1mIndex,
    ri::euribor::Euribor3mIndex,
    ri::euribor::Euribor6mIndex,
    ri::euribor::Euribor12mIndex,
    ri::sonia::SONIAIndex,
    ri::tonar::TONARIndex,
    ri::tibor::Tibor3mIndex,
    ri::tibor::Tibor6mIndex,
    ri::saron::SARONIndex,
    ri::corra::CORRAIndex,
    ri::aonia::AONIAIndex,
    ri::nzonia::NZONIAIndex,
    ri::nowa::NOWAIndex,
    ri::swestr::SWESTRIndex,
    ri::icp::ICPIndex>();
    return table;
}

}  // namespace

// Yields a handle to the shared instance for this variant, or an error value when the variant is
// not a rate index.
Result<RateIndexHandle> MarketIndex::rate_index_details() const {
    // Has to run before the lookup: the slots cover rate index variants only, so the number of
    // another variant would index past the end of the array.
    if (!is_rate_index()) return MVError::invalid_value("Index is not rate index");
    return RateIndexHandle(*details()[static_cast<std::size_t>(kind_)]);
}

}  // namespace marivel::indices::marketindex
