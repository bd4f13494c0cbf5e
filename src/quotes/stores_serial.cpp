// Dict forms of the FX and fixing stores.
#include "quotes/fixingstore.hpp"
#include "quotes/fxstore.hpp"
#include "utils/serialization/codec.hpp"

namespace marivel::utils::serialization {

using quotes::fixingstore::FixingStore;
using quotes::fxstore::FxRateRecord;
using quotes::fxstore::FxStore;

// The store is built aside and moved into out as the last step, so a failed read leaves out as it
// was.
ReadStatus Codec<FxStore>::read(In& in, FxStore& out, ReadCtx& ctx) {
    std::vector<FxRateRecord> records;
    MV_SERIAL_TRY(Codec<std::vector<FxRateRecord>>::read(in, records, ctx));
    auto store = FxStore::from_records(records);
    // A list that parses can still be refused by the store; its error becomes a dict read error,
    // stamped by the read context.
    if (!store) return ctx.stamp(std::move(store).error().to_dict_read_error());
    out = std::move(store).value();
    return {};
}

WriteStatus Codec<FxStore>::write(const FxStore& v, Tree& out) {
    // Written as the list of records that read takes, so both directions share one form.
    return Codec<std::vector<FxRateRecord>>::write(v.records(), out);
}

ReadStatus Codec<FixingStore>::read(In& in, FixingStore& out, ReadCtx& ctx) {
    quotes::fixingstore::FixingStoreRecords records;
    {
        // The inner scope ends this guard before the records are moved into the store.
        const heaprelease::Within pages(records.pages);
        MV_SERIAL_TRY(Codec<quotes::fixingstore::FixingStoreRecords>::read(in, records, ctx));
    }
    auto store = FixingStore::try_from(std::move(records));
    if (!store) return ctx.stamp(std::move(store).error().to_dict_read_error());
    out = std::move(store).value();
    return {};
}

}  // namespace marivel::utils::serialization

MV_SERIAL_INSTANTIATE(marivel::quotes::fxstore::FxRateRecord);
MV_SERIAL_INSTANTIATE(marivel::quotes::fixingstore::FixingStoreRecords);
