/*
 * Turns the maker's terms into an FX forward, deliverable unless a non-deliverable settlement was
 * chosen. Required terms are checked first, then the price terms and the order of fixing and
 * delivery, and only then are the fields copied.
 */
#include "instruments/fx/fxforward.hpp"

namespace marivel::instruments::fx::fxforward {

using makerchecks::required;

Result<FxForward> MakeFxForward::build() const {
    // Null both when no settlement was given and when Deliverable was chosen, so the two cases
    // build the same forward.
    const NonDeliverable* ndf = non_deliverable_ ? std::get_if<NonDeliverable>(&*non_deliverable_) : nullptr;
    // The fixing date of a non-deliverable forward is a date term like the delivery date: a null one is
    // refused the same way.
    std::optional<Date> fixing_date;
    if (ndf) fixing_date = ndf->fixing_date;
    MV_CHECK((makerchecks::MakerChecks{
                  "MakeFxForward",
                  "MakeFxForward requires an evaluation date to resolve delivery_tenor or fixing_tenor. Supply the "
                  "corresponding absolute dates or call maker.build_using(&context)"}
                  .run(makerchecks::any_set(delivery_tenor_, fixing_tenor_), {delivery_date_, fixing_date},
                       {required(identifier_, "Identifier"), required(delivery_date_, "Delivery date"),
                        required(base_currency_, "Base currency"), required(quote_currency_, "Quote currency")})));
    // One of the two is enough; when both are set, both are carried into the forward.
    if (!forward_price_ && !forward_points_)
        return MVError::value_not_set("Either forward price or forward points");
    // Fixing on the delivery date itself is accepted. The delivery date can be dereferenced
    // because the check above required it.
    if (ndf && ndf->fixing_date > *delivery_date_)
        return MVError::invalid_value("NDF fixing date cannot be after delivery date");
    FxForward f;
    f.forward_price = forward_price_;
    f.forward_points = forward_points_;
    f.identifier_ = *identifier_;
    if (ndf) f.non_deliverable = *ndf;
    f.delivery_date = *delivery_date_;
    f.day_counter = day_counter_.value_or(DayCounter::Actual360);
    f.base_currency = *base_currency_;
    f.quote_currency = *quote_currency_;
    return f;
}

}  // namespace marivel::instruments::fx::fxforward
