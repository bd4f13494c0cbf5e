/*
 * Turns a maker's terms into the first refusal that applies, or an empty Status when they pass.
 * Only the first failure is returned, so mending one term can bring up the next.
 */
#include "instruments/makerchecks.hpp"

#include "utils/format.hpp"

namespace marivel::instruments::makerchecks {

std::string unresolved_tenors_text(std::string_view maker) {
    std::string out(maker);
    out += " has unresolved date tenors. Supply the corresponding absolute dates or call maker.build_using(&context)";
    return out;
}

Status MakerChecks::run(bool tenor_set, std::initializer_list<std::optional<Date>> dates,
                        std::initializer_list<Required> terms) const {
    if (tenor_set)
        return MVError::unresolved_product(unresolved.empty() ? unresolved_tenors_text(maker) : std::string(unresolved));
    // An unset date passes here and is left to the required terms below, which report its label.
    for (const auto& d : dates)
        if (d && *d == Date()) return MVError::invalid_value(std::string(maker) + " dates must not be empty");
    for (const auto& t : terms)
        if (!t.present) return MVError::value_not_set(std::string(t.label));
    return {};
}

}  // namespace marivel::instruments::makerchecks
