#include "core/marketsnapshot.hpp"

#include "utils/format.hpp"
#include "utils/serialization/jsontext.hpp"

namespace marivel::core::marketsnapshot {

namespace ser = utils::serialization;

MVError read_error(std::string_view label, const ser::ReadError& e) {
    const std::string path = e.path_text();
    if (path.empty() || path == ".") return MVError::deserialization(format("invalid {}: {}", label, e.message()));
    return MVError::deserialization(format("invalid {}: {} at {}", label, e.message(), path));
}

Result<nlohmann::ordered_json> MarketSnapshot::to_dict_value() const {
    auto j = ser::to_ordered_json(*this);
    if (!j) return MVError::serialization(j.error().message);
    return std::move(*j);
}

Result<std::string> MarketSnapshot::to_indented_text() const {
    MV_TRY(auto j, to_dict_value());
    return ser::to_indented_text(j);
}

Result<MarketSnapshot> MarketSnapshot::from_dict_value(const nlohmann::json& value) {
    auto r = ser::from_json<MarketSnapshot>(value);
    if (!r) return read_error("market snapshot", r.error());
    return std::move(*r);
}

}  // namespace marivel::core::marketsnapshot
