#include "market/snapshotprobe.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <nanobind/stl/string.h>

#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "common/representation.hpp"
#include "core/marketsnapshotstore.hpp"

namespace marivel::python::market {

namespace nb = nanobind;
namespace conv = common::conversion;
namespace errors = common::errors;
using core::marketsnapshot::MarketSnapshot;
using core::marketsnapshotstore::MarketSnapshotStore;

namespace {

// The item "snapshots" when the value answers that lookup, otherwise the value itself (the bare list of an
// archive file).
MarketSnapshotStore read_store(nb::handle value) {
    nb::object key = nb::steal(PyUnicode_FromString("snapshots"));
    if (!key) throw nb::python_error();
    nb::object list = nb::steal(PyObject_GetItem(value.ptr(), key.ptr()));
    if (!list) {
        errors::discard_error();
        list = nb::borrow(value);
    }
    return conv::from_py<MarketSnapshotStore>(list, "market snapshot archive");
}

nb::object store_dict(const MarketSnapshotStore& store) {
    nb::dict out;
    out["snapshots"] = common::representation::to_dict(store);
    return out;
}

}  // namespace

nb::handle snapshot_probe() {
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._snapshot_probe"));
    if (!m.is_valid()) throw nb::python_error();
    auto value = nb::arg("value").none();
    // A snapshot read from its dict form and written back as Python data in field order (floats kept).
    m.def("market_snapshot", [](nb::handle v) {
        return conv::to_py(conv::from_py<MarketSnapshot>(v, "market snapshot"));
    }, value);
    // A store read from {"snapshots": [...]} or the bare list, written back as {"snapshots": [...]} through the
    // JSON value (keys sorted, non-finite numbers kept as floats).
    m.def("store", [](nb::handle v) { return store_dict(read_store(v)); }, value);
    m.def("store_timestamps", [](nb::handle v) {
        nb::list out;
        for (const auto& t : read_store(v).timestamps()) out.append(nb::str(t.to_string().c_str()));
        return out;
    }, value);
    // Reads a store as above and writes its archive file.
    m.def("write_archive", [](nb::handle v, const std::string& path) {
        errors::unwrap(core::marketsnapshotstore::write_archive(read_store(v), path));
    }, value, nb::arg("path"));
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::market

#endif
