#pragma once
// Class registration: one ordered table of the module's classes, and the helpers that build each class's
// type object once per process. See docs/architecture.md, "Binding pattern".
#include <nanobind/nanobind.h>

#include <span>

namespace marivel::python::lib::registry {

namespace nb = nanobind;

// Returns the class's type object, building it on first call; later calls return the same object.
using TypeGetter = nb::handle (*)();

struct ClassEntry {
    const char* name;   // Python name, also the class's __name__
    TypeGetter type;    // nullptr while the class is not implemented: skipped, its place kept
};

// The module's classes in registration order.
std::span<const ClassEntry> classes();

// The scope every nanobind class is defined in: a hidden module named "marivel" that lives for the
// process, so each type object is built once and then shared by every module object.
nb::handle scope();

enum class Construction {
    None,  // no constructor: calling the class fails with the interpreter's own TypeError
    New,   // constructed natively by nb::new_(...): the native allocation the error step wraps
};

// Completes a class defined with nb::class_<T>(registry::scope(), "Name", "Name(args)\n--\n\nDoc"):
// - Construction::New: the class's nanobind __new__ becomes its allocation slot, and the text signature of
//   the doc becomes the class's inspect.signature;
// - Construction::None: the class has no allocation slot;
// - static methods become staticmethod objects (error boundaries guard them like any static method);
// - calls take the interpreter's generic path, so a wrapped __new__ is honoured.
// Returns the type object, kept alive for the process.
nb::handle finish(nb::handle type, Construction construction);

// Sets `object` as the module attribute `name` and appends `name` to the module's __all__ (created empty
// on first use).
void add(nb::handle module, const char* name, nb::handle object);

// Registers every implemented class of the table, in order.
void register_classes(nb::handle module);

}  // namespace marivel::python::lib::registry
