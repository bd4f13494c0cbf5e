#pragma once
// What the dict forms of stores and snapshots take in Python objects, known before they are read or made: the
// reader's copy of its input (normalize_input) and the objects a written tree becomes (tree_to_py), sized by the
// interpreter's own object sizes; and the road that checks a whole need first and names it if an allocation
// fails all the same.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/errors.hpp"
#include "core/marketsnapshotneeds.hpp"
#include "utils/memorybudget.hpp"
#include "utils/serialization/codecfwd.hpp"

namespace marivel::python::market::formneeds {

namespace nb = nanobind;

// Python objects as this interpreter allocates them: a str of `length` characters (ASCII, or wider), a float, a
// list of `n` items, a dict built by `k` insertions of str keys.
double str_bytes(double length, bool ascii = true);
double float_bytes();
double list_bytes(double n);
double dict_bytes(double k);
double tuple_bytes(double n);

// A table of `n` rows: each text column's strings (of the given mean length) in a list, its pieces and their joining
// in pandas, and `numbers` columns of numbers with pandas' block of them.
double table_bytes(double n, std::initializer_list<double> text_lengths, double numbers);

// The objects tree_to_py makes of a written tree.
double python_bytes(const utils::serialization::Tree& t);
// The objects a snapshot's dict form becomes, from its sample: its parts written whole, its quotes from the mean
// of the sampled ones, and the dict that holds them.
double python_bytes(const core::marketsnapshotneeds::WrittenSample& w);

// What reading a Python value takes in Python objects: the reader's copy of its dicts and lists (kept until the
// read is done), and the largest listing of a container's items the reader holds while it reads them. Containers
// of many items are sized from evenly spaced samples. `containers` is the copy's count of dicts and lists.
struct InputCopy {
    double kept = 0.0;
    double listing = 0.0;
    double containers = 0.0;
    double bytes() const { return kept + listing; }
};
InputCopy input_copy(nb::handle value);

// What a thread started to free a large input copy maps beside what it uses (its stack and allocator arena),
// counted against an address-space limit when the copy is large enough to be freed there.
double release_thread_mapping(const InputCopy& copy);

// The mean length of the keys of a dict, from up to 64 of them; 0 for anything else.
double mean_key_length(nb::handle dict);

// Checks `need` (and `mapped_only` against an address-space limit) for the work `what` names, then runs `work`
// within it: its parts' own checks pass up to the whole, and an allocation that fails all the same (a C++
// allocation, or a Python MemoryError) raises the out-of-memory error naming `what`, the need and the room.
// `unwind_reserve` bytes (part of the need) are held back for freeing what the work built if it fails. `what` is
// a text, or a function making it once the need is stated (an allocation failing while it is made names the need).
template <class Describe, class F>
auto within(double need, double mapped_only, const Describe& describe, F&& work, double unwind_reserve = 0.0)
    -> decltype(work()) {
    utils::memorybudget::state_for_call(need);
    const std::string what = [&] {
        if constexpr (std::is_invocable_v<const Describe&>) return std::string(describe());
        else return std::string(describe);
    }();
    common::errors::unwrap(utils::memorybudget::check(need, mapped_only, what));
    const utils::memorybudget::Covered covered(need);
    const utils::memorybudget::Stated stated(need);
    const utils::memorybudget::UnwindReserve reserve(unwind_reserve);
    try {
        return work();
    } catch (const std::bad_alloc&) {
        common::errors::raise(common::errors::native(utils::memorybudget::allocation_failed(what)));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_MemoryError)) throw;
        nb::object error = common::errors::native(utils::memorybudget::allocation_failed(what));
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        common::errors::raise(error);
    }
}

}  // namespace marivel::python::market::formneeds
