/*
 * Reads and writes a currency as its code and gives the same code as a map key. Reading compares
 * the variant name with each code in turn; if none matches, the error is built from the list of
 * valid codes.
 */
#include "currencies/currency.hpp"
#include "utils/serialization/codec.hpp"

namespace marivel::utils::serialization {

using currencies::currency::Currency;

namespace {
// Built on first use and then shared. The views point into the constant currency table, so they do
// not dangle.
const std::vector<std::string_view>& codes() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (Currency c : Currency::all()) out.push_back(c.as_str());
        return out;
    }();
    return names;
}
}  // namespace

// Exact codes only: no trimming and no case folding, unlike the text parse.
ReadStatus Codec<Currency>::read(In& in, Currency& out, ReadCtx& ctx) {
    return in.read_enum(ctx, [&](std::string_view variant, In* content) -> ReadStatus {
        for (Currency c : Currency::all()) {
            if (c.as_str() == variant) {
                // Content is present for the map form. It is checked before out is set, so a
                // failure leaves out unchanged.
                if (content) MV_SERIAL_TRY(content->read_unit_content(ctx));
                out = c;
                return {};
            }
        }
        return ctx.fail(unknown_variant(variant, codes()));
    });
}

WriteStatus Codec<Currency>::write(Currency v, Tree& out) {
    out = std::string(v.as_str());
    return {};
}

WriteResult<std::string> Codec<Currency>::key(Currency v) { return std::string(v.as_str()); }

}  // namespace marivel::utils::serialization
