#pragma once
// Freeing a JSON value without allocating. The JSON library's destructor first lists a container's children on
// the heap (so that a deep value never recurses), and a destructor that cannot have that list ends the process:
// where memory may have run out, a value is emptied from its leaves up first, each container then freed with an
// empty list, which takes no memory.
#include <exception>

#include <nlohmann/json.hpp>

namespace marivel::utils::serialization {

// Empties `v` from its leaves up, allocating nothing. Containers deeper than `depth` levels are freed by their
// destructor as before: the values written and read here are a few levels deep.
template <class J>
void dismantle(J& v, int depth = 64) noexcept {
    if (depth <= 0) return;
    if (v.is_array()) {
        auto& items = v.template get_ref<typename J::array_t&>();
        for (J& item : items) dismantle(item, depth - 1);
        items.clear();
    } else if (v.is_object()) {
        auto& members = v.template get_ref<typename J::object_t&>();
        for (auto& member : members) dismantle(member.second, depth - 1);
        members.clear();
    }
}

// Dismantles a value as the scope that holds it ends (declared after it, so that it runs first).
template <class J>
class Dismantled {
public:
    explicit Dismantled(J& v) noexcept : v_(v) {}
    ~Dismantled() { dismantle(v_); }
    Dismantled(const Dismantled&) = delete;
    Dismantled& operator=(const Dismantled&) = delete;

private:
    J& v_;
};

// Sets object[key] to make(): the member is added before its value is made, so that a failure adding it leaves no
// made value to free on the way out.
template <class J, class Make>
void set_member(J& object, const typename J::object_t::key_type& key, Make&& make) {
    J& slot = object[key];
    slot = make();
}

// Dismantles a value the scope goes on to return or hand over, only when the scope is left by an exception.
template <class J>
class DismantledOnThrow {
public:
    explicit DismantledOnThrow(J& v) noexcept : v_(v), in_flight_(std::uncaught_exceptions()) {}
    ~DismantledOnThrow() {
        if (std::uncaught_exceptions() > in_flight_) dismantle(v_);
    }
    DismantledOnThrow(const DismantledOnThrow&) = delete;
    DismantledOnThrow& operator=(const DismantledOnThrow&) = delete;

private:
    J& v_;
    int in_flight_;
};

}  // namespace marivel::utils::serialization
