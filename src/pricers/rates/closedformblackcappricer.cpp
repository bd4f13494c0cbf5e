/*
 * Values a cap or floor in one tape recording: black_value reads the curves and surface once, and
 * the callback given to it adds up the caplets on them.
 */
#include "pricers/rates/closedformblackcappricer.hpp"

#include "indices/rateindex.hpp"

namespace marivel::pricers::rates::closedformblackcappricer {

using ad::dual::Dual;
using indices::marketindex::MarketIndex;

Result<double> ClosedFormBlackCapPricer::handle_value(const CapFloorTrade& trade, BlackCapState& state) const {
    const auto& cap = trade.instrument;
    MV_TRY(MarketIndex discount, discount_index(trade));
    MV_TRY(auto details, cap.market_index.rate_index_details());
    const auto def = details->rate_definition();
    return closedformblackcapletpricer::black_value(
        state, cap.market_index, discount, cap.currency(), trade.side,
        [&](const auto& forward_curve, const auto& discount_curve, const auto& surface) -> Result<Dual> {
            // With no caplets the total stays this constant, which black_value turns into a tape
            // node for the sweep.
            Dual total = Dual::constant(0.0);
            for (const auto& caplet : cap.caplets) {
                // Atm and Relative strikes resolve on this caplet's own rate, not on one cap-wide
                // level. The first caplet to fail fails the whole cap.
                MV_TRY(Dual v, closedformblackcapletpricer::caplet_value(caplet, def, trade.notional, trade.trade_date,
                                                                         forward_curve, discount_curve, surface,
                                                                         state, trade.identifier()));
                total += v;
            }
            return total;
        });
}

}  // namespace marivel::pricers::rates::closedformblackcappricer
