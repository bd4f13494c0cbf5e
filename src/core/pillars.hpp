#pragma once
// Labelled inputs of a piece of market data: what sensitivities are reported against.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marivel::core::pillars {

// A label and the input number it names; the pointer stays valid while the element is unchanged.
template <class T>
using PillarList = std::vector<std::pair<std::string, const T*>>;

template <class T>
class Pillars {
public:
    virtual ~Pillars() = default;

    // The element's inputs with their labels; none when the element has no inputs.
    virtual std::optional<PillarList<T>> pillars() const = 0;

    // The labels alone, in the order of pillars().
    virtual std::optional<std::vector<std::string>> pillar_labels() const {
        auto list = pillars();
        if (!list) return std::nullopt;
        std::vector<std::string> labels;
        labels.reserve(list->size());
        for (auto& [label, value] : *list) labels.push_back(std::move(label));
        return labels;
    }

    // Makes every input a fresh input of the calling thread's tape.
    virtual void put_pillars_on_tape() = 0;
};

}  // namespace marivel::core::pillars
