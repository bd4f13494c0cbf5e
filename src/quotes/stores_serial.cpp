// Dict forms of the FX and fixing stores.
#include "quotes/fixingstore.hpp"
#include "quotes/fxstore.hpp"
#include "utils/serialization/codec.hpp"

namespace marivel::quotes::fixingstore {
namespace {
struct FixingStoreForm {
    FixingMap values;

    template <class V>
    static void describe(V& v) {
        v.record("FixingStore");
        v.field("values", &FixingStoreForm::values);
    }
};
}  // namespace
}  // namespace marivel::quotes::fixingstore

namespace marivel::utils::serialization {

using quotes::fixingstore::FixingStore;
using quotes::fxstore::FxRateRecord;
using quotes::fxstore::FxStore;

ReadStatus Codec<FxStore>::read(In& in, FxStore& out, ReadCtx& ctx) {
    std::vector<FxRateRecord> records;
    MV_SERIAL_TRY(Codec<std::vector<FxRateRecord>>::read(in, records, ctx));
    auto store = FxStore::from_records(records);
    if (!store) return ctx.stamp(std::move(store).error().to_dict_read_error());
    out = std::move(store).value();
    return {};
}

WriteStatus Codec<FxStore>::write(const FxStore& v, Tree& out) {
    return Codec<std::vector<FxRateRecord>>::write(v.records(), out);
}

ReadStatus Codec<FixingStore>::read(In& in, FixingStore& out, ReadCtx& ctx) {
    quotes::fixingstore::FixingStoreForm form;
    MV_SERIAL_TRY(Codec<quotes::fixingstore::FixingStoreForm>::read(in, form, ctx));
    out = FixingStore(std::move(form.values));
    return {};
}

}  // namespace marivel::utils::serialization

MV_SERIAL_INSTANTIATE(marivel::quotes::fxstore::FxRateRecord);
