/*
 * Builds the texts a failed read reports: the field path, the wording of each kind of failure, and
 * a ReadError out of an MVError. The unknown-name texts share one_of for their list of choices and
 * deal with an empty list before calling it. Each function returns a new string and keeps no
 * state.
 */
#include "utils/serialization/error.hpp"

#include "utils/errors.hpp"

namespace marivel::utils::serialization {

std::string path_text(const Path& path) {
    if (path.empty()) return ".";
    std::string out;
    bool first = true;
    for (const auto& s : path) {
        switch (s.kind) {
            case PathStep::Kind::Index:
                out += '[';
                out += std::to_string(s.index);
                out += ']';
                break;
            case PathStep::Kind::Key:
            case PathStep::Kind::Variant:
                // A dot goes before a name only when something precedes it, while an index never
                // takes one: Key a, Index 2, Unknown gives a[2].?
                if (!first) out += '.';
                out += s.name;
                break;
            case PathStep::Kind::Unknown:
                if (!first) out += '.';
                out += '?';
                break;
        }
        first = false;
    }
    return out;
}

// An empty span falls to the last branch and would give a bare "one of ", so callers test for it
// first.
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    auto tick = [&out](std::string_view n) {
        out += '`';
        out.append(n.data(), n.size());
        out += '`';
    };
    if (names.size() == 1) {
        tick(names[0]);
    } else if (names.size() == 2) {
        tick(names[0]);
        out += " or ";
        tick(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            tick(names[i]);
        }
    }
    return out;
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    std::string out = "unknown field `" + std::string(field) + "`, ";
    if (expected.empty()) return out + "there are no fields";
    return out + "expected " + one_of(expected);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    std::string out = "unknown variant `" + std::string(variant) + "`, ";
    if (expected.empty()) return out + "there are no variants";
    return out + "expected " + one_of(expected);
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}
// For input of an accepted type whose content is refused, such as an integer out of range;
// invalid_type is for the wrong type.
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace marivel::utils::serialization

namespace marivel::utils::errors {

// The error carries the text alone, with kind Message and an empty path; ReadCtx::stamp can place
// it afterwards.
serialization::ReadError MVError::to_json_read_error() && { return serialization::ReadError(to_string()); }
serialization::ReadError MVError::to_dict_read_error() && { return serialization::ReadError(to_string()); }

}  // namespace marivel::utils::errors
