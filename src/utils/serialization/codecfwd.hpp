#pragma once
// The codec of records and tagged unions as declarations only, without the JSON library, so that a record's
// header can say where its codec is compiled. Instantiating a record's codec costs seconds per translation
// unit (its descriptor, reader and std::function entries for every nested record), so each heavy record
// declares it extern beside its definition and instantiates it once:
//   header, at global scope after the type:  MV_SERIAL_EXTERN(ns::Pillar);
//   one source (with codec.hpp):             MV_SERIAL_INSTANTIATE(ns::Pillar);
// The source is the type's own, or its family's dict-form source where that one compiles JSON code already.
// A record nested in another is instantiated on its own too; the outer codec then calls it out of line.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/serialization/error.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::utils::serialization {

using Tree = nlohmann::ordered_json;

template <class T>
struct Codec;  // specialised in codec.hpp; a type without one cannot be read or written

template <class T>
struct Descriptor;

namespace detail {
template <class T>
concept HasDescribe = requires(Descriptor<T>& d) { T::describe(d); };
}  // namespace detail

// Records and tagged unions (a static `describe`); the members are defined in codec.hpp, out of the class so
// that an extern declaration keeps them from being compiled again in every user.
template <class T>
    requires detail::HasDescribe<T>
struct Codec<T> {
    static ReadStatus read(In& in, T& out, ReadCtx& ctx);
    static WriteStatus write(const T& v, Tree& out);
    // The data of T as a struct variant of a union: its fields, read as `expecting` with short positional
    // forms named after `length_prefix`, written as an object.
    static ReadStatus read_struct_variant(In& content, T& out, ReadCtx& ctx, std::string expecting,
                                          std::string length_prefix);
    static WriteStatus write_struct_variant(const T& v, Tree& out);
};

}  // namespace marivel::utils::serialization

// At global namespace scope only. Variadic so that a template-id with commas passes whole.
#define MV_SERIAL_EXTERN(...) extern template struct ::marivel::utils::serialization::Codec<__VA_ARGS__>
#define MV_SERIAL_INSTANTIATE(...) template struct ::marivel::utils::serialization::Codec<__VA_ARGS__>
