/*
 * Reads and writes a strike rule in its dict form, and compiles the codecs of the two
 * configuration records. Reading picks the rule from the variant name and then takes its number,
 * and writing produces the same names, so a written rule can be read back.
 */
#include "utils/serialization/codec.hpp"
#include "volatility/volatilitycubeconfiguration.hpp"
#include "volatility/volatilityindexing.hpp"
#include "volatility/volatilitysurfaceconfiguration.hpp"

namespace marivel::utils::serialization {

using volatility::volatilityindexing::Strike;

ReadStatus Codec<Strike>::read(In& in, Strike& out, ReadCtx& ctx) {
    static const std::vector<std::string_view> names = {"Absolute", "Atm", "Relative"};
    return in.read_enum(ctx, [&](std::string_view variant, In* content) -> ReadStatus {
        if (variant == "Atm") {
            // "Atm" may come bare or with content, but the content must then read as a unit, since
            // the rule carries no number.
            if (content) {
                auto step = ctx.variant(variant);
                MV_SERIAL_TRY(content->read_unit_content(ctx));
            }
            out = Strike::atm();
            return {};
        }
        // The name is checked before the content, so an unknown name is reported as such even when
        // it has no content.
        if (variant != "Absolute" && variant != "Relative") return ctx.fail(unknown_variant(variant, names));
        if (!content) return ctx.fail(invalid_type("unit variant", "newtype variant"));
        auto step = ctx.variant(variant);
        double x = 0.0;
        MV_SERIAL_TRY(content->read_f64(x, "f64", ctx));
        // Assigned only once the number has been read, so a failed read leaves `out` as it was.
        out = variant == "Absolute" ? Strike::absolute(x) : Strike::relative(x);
        return {};
    });
}

WriteStatus Codec<Strike>::write(const Strike& v, Tree& out) {
    if (v.kind() == Strike::Kind::Atm) {
        out = "Atm";
        return {};
    }
    out = Tree::object();
    // name() yields just the spellings that read() accepts here; a relative 0.5 becomes
    // {"Relative": 0.5}.
    out[std::string(name(v.kind()))] = v.value();
    return {};
}

}  // namespace marivel::utils::serialization

// The surface and cube configurations are compiled here, beside the codecs of the indexing vocabulary
// they hold, rather than in a source of their own.
MV_SERIAL_INSTANTIATE(marivel::volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration);
MV_SERIAL_INSTANTIATE(marivel::volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration);
