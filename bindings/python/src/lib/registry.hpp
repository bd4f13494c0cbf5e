#pragma once
// Class registration: the fixed order of the module's classes, the registrations of the classes built so
// far, and the helpers that build each class's type object once per process. See docs/architecture.md, "Binding pattern".
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace marivel::python::lib::registry {

namespace nb = nanobind;

// Returns the class's type object, building it on first call; later calls return the same object.
using TypeGetter = nb::handle (*)();

struct ClassEntry {
    const char* name;   // Python name, also the class's __name__
    TypeGetter type;    // nullptr while the class is not implemented: skipped, its place kept
};

// The module's 98 classes in registration order, with the type getters registered so far.
std::vector<ClassEntry> classes();

// Registers a class's type getter under its Python name, which must be one of the registration order in
// registry.cpp. Use the macro once in the class's source file:
//     MARIVEL_REGISTER_CLASS(Date, type_object);
struct Registrar {
    Registrar(const char* name, TypeGetter getter);
};

// The scope every nanobind class is defined in: a hidden module named "marivel" that lives for the
// process, so each type object is built once and then shared by every module object.
nb::handle scope();

enum class Construction {
    None,     // no constructor: calling the class fails with the interpreter's own TypeError
    New,      // constructed natively by nb::new_(...): the native allocation the error step wraps; __init__
              // runs once, as the construction calls it (initialised_once below)
    NewInit,  // as New, with an __init__ of the class's own that takes effect whenever it is called
};

// The direct road of a constructor, for its commonest calls (Date(2024, 3, 15)): it builds the object from
// the vectorcall arguments itself and returns it, or raises (returns nullptr with the error set) exactly
// where the full road would, or declines (returns decline()) any call it does not handle, which then takes
// the full road through the wrapped __new__. It is used only while the class's __new__ and __init__ are
// the ones the module installed, and its failures are placed under the class's name like any other.
using DirectNew = PyObject* (*)(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decline();

// Completes a class defined with nb::class_<T>(registry::scope(), "Name", "Name(args)\n--\n\nDoc"):
// - Construction::New: the class's nanobind __new__ becomes its allocation slot, and the text signature of
//   the doc becomes the class's inspect.signature;
// - Construction::None: the class has no allocation slot;
// - static methods become staticmethod objects (error boundaries guard them like any static method);
// - calls take the interpreter's generic path, so a wrapped __new__ is honoured.
// Returns the type object, kept alive for the process.
nb::handle finish(nb::handle type, Construction construction, DirectNew direct = nullptr);

// Completes a class without constructor whose objects are made elsewhere (from_dict, a static maker, a
// context method): calling it, or its __new__, raises the library's MarivelTypeError "{how}: cannot create
// 'Name' instances", `how` naming what makes one ("a QuoteStore is made with QuoteStore.from_dict(...)").
nb::handle finish_made_elsewhere(nb::handle type, std::string how);

// What finish recorded for a constructible class: its direct road (nullptr when none), its __init__ and whether
// that is the once-only __init__ of Construction::New.
struct NativeConstruction {
    DirectNew direct = nullptr;
    PyObject* init = nullptr;
    bool once = false;
};
NativeConstruction native_construction(PyTypeObject* type);

// The __init__ of a Construction::New class does nothing but it runs once: as the construction calls it, or a
// Python subclass's own __init__ calls it through super(). An object its constructor made awaits that call
// (await_init, by the wrapped __new__ once the object is made); called on an object that does not await it (a
// made object's __init__ called again) it refuses, naming the object's class, rather than leave its caller
// thinking the object changed. An object freed still awaiting it (made by Cls.__new__ alone, or by a subclass
// whose __init__ skips the native one) is forgotten as it goes. False with a MemoryError pending when the note
// cannot be made.
bool await_init(PyObject* made);

// Sets `object` as the module attribute `name` and appends `name` to the module's __all__ (created empty
// on first use).
void add(nb::handle module, const char* name, nb::handle object);

// Adds the classes of `entries` that have a type getter, in order; the first failure ends the sequence.
void add_classes(nb::handle module, const std::vector<ClassEntry>& entries);

// Registers every implemented class, in the registration order. Fails when a registration names a class
// outside the order or the same class twice.
void register_classes(nb::handle module);

}  // namespace marivel::python::lib::registry

#define MARIVEL_REGISTER_CLASS(name, getter) \
    static const ::marivel::python::lib::registry::Registrar marivel_registrar_##name(#name, &getter)
