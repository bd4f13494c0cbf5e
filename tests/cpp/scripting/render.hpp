/*
 * Turns a script tree into one line of text that a test can compare as a string. render writes a
 * node's kind name and then whatever data and children its alternative holds; render_list joins
 * the children with commas, and the two call each other down the tree.
 */
#pragma once
// A compact text of a script tree for test expectations: Kind(children...), with each kind's own data.
#include <string>
#include <type_traits>
#include <variant>

#include "scripting/nodes/node.hpp"
#include "utils/format.hpp"

namespace marivel::testing {

// Declared ahead because render_list calls it, and its body calls render_list in turn.
inline std::string render(const scripting::nodes::node::Node& n);

inline std::string render_list(const scripting::nodes::node::NodeList& list) {
    std::string out;
    for (const auto& c : list) {
        // Each child's text starts with its kind name, so out is empty only before the first
        // child.
        if (!out.empty()) out += ", ";
        out += render(c);
    }
    return out;
}

inline std::string render(const scripting::nodes::node::Node& n) {
    namespace nd = scripting::nodes::node;
    std::string out(nd::name(n.kind()));
    std::visit(
        [&out](const auto& alt) {
            using T = std::decay_t<decltype(alt)>;
            if constexpr (std::is_same_v<T, nd::Variable>) {
                // The slot shows only when set: x with slot 2 gives (x@2), without one (x).
                out += "(" + alt.data.name + (alt.data.slot ? "@" + std::to_string(*alt.data.slot) : "") + ")";
            } else if constexpr (std::is_same_v<T, nd::Constant>) {
                out += "(" + alt.data.name + ")";
            } else if constexpr (std::is_same_v<T, nd::String>) {
                out += "(\"" + alt.value + "\")";
            } else if constexpr (std::is_same_v<T, nd::Spot>) {
                out += "(";
                if (const auto* pair = std::get_if<nd::CurrencyPair>(&alt.target))
                    out += pair->first.to_string() + "/" + pair->second.to_string();
                else
                    out += "\"" + std::get<std::string>(alt.target) + "\"";
                if (alt.date) out += " " + alt.date->to_string();
                out += ")";
            } else if constexpr (std::is_same_v<T, nd::Df>) {
                out += "(" + alt.date.to_string() + (alt.curve ? " \"" + *alt.curve + "\"" : "") + ")";
            } else if constexpr (std::is_same_v<T, nd::RateIndex>) {
                out += "(\"" + alt.name + "\" " + alt.start.to_string() + " " + alt.end.to_string() + ")";
            } else if constexpr (std::is_same_v<T, nd::Pays>) {
                out += "(" + render_list(alt.children);
                if (alt.date) out += " on " + alt.date->to_string();
                if (alt.currency) out += " in " + alt.currency->to_string();
                out += ")";
            } else if constexpr (std::is_same_v<T, nd::Index>) {
                // The index is held apart from the children and follows them after a semicolon. It
                // must be set, since it is dereferenced here.
                out += "(" + render_list(alt.children) + "; " + render(*alt.index) + ")";
            } else if constexpr (std::is_same_v<T, nd::If>) {
                // The children print as one flat list, so a set else_index goes in front of them,
                // as in [else 2](...).
                if (alt.else_index) out += "[else " + std::to_string(*alt.else_index) + "]";
                out += "(" + render_list(alt.children) + ")";
            } else if constexpr (std::is_same_v<T, nd::For>) {
                out += "(" + alt.name + " in " + render(*alt.range) + "; " + render_list(alt.children) + ")";
            } else if constexpr (std::is_same_v<T, nd::True> || std::is_same_v<T, nd::False>) {
            } else {
                // Kinds with nothing but children end here, and an empty list prints as (). A kind
                // without a children member does not compile here and needs a branch of its own.
                out += "(" + render_list(alt.children) + ")";
            }
        },
        n.data());
    return out;
}

}  // namespace marivel::testing
