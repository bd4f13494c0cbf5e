#include "instruments/cashflows/payoffops.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "ad/scalar.hpp"
#include "utils/format.hpp"
#include "utils/serialization/codec.hpp"
#include "utils/stackroom.hpp"

namespace marivel::instruments::cashflows::payoffops {

namespace scalar = ad::scalar;

// The tree's own walks: loops over an explicit list of pending nodes, so that no walk takes native stack per
// level (a tree read on a thread with a large stack may be copied, compared or freed on one with a small stack).
struct TreeAccess {
    static Operands* operands(PayoffOps& p) {
        switch (p.v_.index()) {
            case 0: return &std::get<0>(p.v_);
            case 1: return &std::get<1>(p.v_);
            case 2: return &std::get<2>(p.v_);
            case 3: return &std::get<3>(p.v_);
            case 4: return &std::get<4>(p.v_);
            default: return nullptr;
        }
    }
    static std::unique_ptr<PayoffOps>& box(Operand& o) { return o.p_; }

    // A node of the same kind and constant whose operands are empty boxes (read as Index until filled).
    static std::unique_ptr<PayoffOps> shallow(const PayoffOps& p) {
        auto out = std::make_unique<PayoffOps>();
        switch (p.v_.index()) {
            case 0: out->v_.emplace<0>(empty_pair()); break;
            case 1: out->v_.emplace<1>(empty_pair()); break;
            case 2: out->v_.emplace<2>(empty_pair()); break;
            case 3: out->v_.emplace<3>(empty_pair()); break;
            case 4: out->v_.emplace<4>(empty_pair()); break;
            case 5: out->v_.emplace<5>(std::get<5>(p.v_)); break;
            default: break;
        }
        return out;
    }
    static Operands empty_pair() { return Operands{Operand(nullptr), Operand(nullptr)}; }

    static std::unique_ptr<PayoffOps> copy(const PayoffOps& from);
    static void release(std::unique_ptr<PayoffOps>& root) noexcept;
};

namespace {
// A last-in first-out list of pending nodes: the first few in place, more on the heap.
template <class T>
class Pending {
public:
    void push(T v) {
        if (n_ < near_.size()) {
            near_[n_++] = v;
        } else {
            far_.push_back(v);
        }
    }
    bool empty() const { return n_ == 0; }
    T pop() {
        if (!far_.empty()) {
            T v = far_.back();
            far_.pop_back();
            return v;
        }
        return near_[--n_];
    }

private:
    std::array<T, 32> near_{};
    std::size_t n_ = 0;
    std::vector<T> far_;
};
}  // namespace

std::unique_ptr<PayoffOps> TreeAccess::copy(const PayoffOps& from) {
    auto root = shallow(from);
    // Each pending pair is a source node and its copy, whose operand boxes are still empty.
    Pending<std::pair<const PayoffOps*, PayoffOps*>> todo;
    todo.push({&from, root.get()});
    while (!todo.empty()) {
        const auto [source, target] = todo.pop();
        Operands* out = operands(*target);
        if (!out) continue;
        const PayoffOps& l = source->left();
        const PayoffOps& r = source->right();
        box(std::get<0>(*out)) = shallow(l);
        todo.push({&l, box(std::get<0>(*out)).get()});
        box(std::get<1>(*out)) = shallow(r);
        todo.push({&r, box(std::get<1>(*out)).get()});
    }
    return root;
}

// Frees a tree without native recursion or allocation: while the current node's left operand has operands of its
// own, the tree is turned right (that operand becomes the node above); otherwise the node goes with its leaf and
// its right operand is next.
void TreeAccess::release(std::unique_ptr<PayoffOps>& root) noexcept {
    std::unique_ptr<PayoffOps> at = std::move(root);
    while (at) {
        Operands* ops = operands(*at);
        if (!ops) return;
        std::unique_ptr<PayoffOps>& left = box(std::get<0>(*ops));
        if (left && left->is_binary()) {
            std::unique_ptr<PayoffOps> above = std::move(left);
            std::unique_ptr<PayoffOps>& lower_right = box(std::get<1>(*operands(*above)));
            left = std::move(lower_right);
            lower_right = std::move(at);
            at = std::move(above);
        } else {
            std::unique_ptr<PayoffOps> next = std::move(box(std::get<1>(*ops)));
            at = std::move(next);  // frees the node, whose left is a leaf or empty and whose right is empty
        }
    }
}

Operand::Operand() : p_(std::make_unique<PayoffOps>()) {}
Operand::Operand(PayoffOps node) : p_(std::make_unique<PayoffOps>(std::move(node))) {}
Operand::Operand(const Operand& other) : p_(TreeAccess::copy(*other)) {}
Operand& Operand::operator=(const Operand& other) {
    if (this != &other) p_ = TreeAccess::copy(*other);
    return *this;
}
Operand::Operand(Operand&& other) noexcept : p_(std::move(other.p_)) {}
Operand& Operand::operator=(Operand&& other) noexcept {
    if (this != &other) p_ = std::move(other.p_);
    return *this;
}
Operand::~Operand() { TreeAccess::release(p_); }

const PayoffOps& Operand::operator*() const {
    static const PayoffOps index;
    return p_ ? *p_ : index;
}
PayoffOps& Operand::get() {
    if (!p_) p_ = std::make_unique<PayoffOps>();
    return *p_;
}

std::string_view name(PayoffOps::Kind k) {
    switch (k) {
        case PayoffOps::Kind::Max: return "Max";
        case PayoffOps::Kind::Min: return "Min";
        case PayoffOps::Kind::Times: return "Times";
        case PayoffOps::Kind::Plus: return "Plus";
        case PayoffOps::Kind::Minus: return "Minus";
        case PayoffOps::Kind::Const: return "Const";
        case PayoffOps::Kind::Index: return "Index";
    }
    return "?";
}

PayoffOps PayoffOps::constant(double x) {
    PayoffOps p;
    p.v_.emplace<5>(x);
    return p;
}

PayoffOps PayoffOps::binary(Kind kind, PayoffOps left, PayoffOps right) {
    PayoffOps p;
    Operands ops{Operand(std::move(left)), Operand(std::move(right))};
    switch (kind) {
        case Kind::Max: p.v_.emplace<0>(std::move(ops)); break;
        case Kind::Min: p.v_.emplace<1>(std::move(ops)); break;
        case Kind::Times: p.v_.emplace<2>(std::move(ops)); break;
        case Kind::Plus: p.v_.emplace<3>(std::move(ops)); break;
        case Kind::Minus: p.v_.emplace<4>(std::move(ops)); break;
        default: break;
    }
    return p;
}

namespace {
const Operands* operands_of(const PayoffOps::Variant& v) {
    switch (v.index()) {
        case 0: return &std::get<0>(v);
        case 1: return &std::get<1>(v);
        case 2: return &std::get<2>(v);
        case 3: return &std::get<3>(v);
        case 4: return &std::get<4>(v);
        default: return nullptr;
    }
}
}  // namespace

const PayoffOps& PayoffOps::left() const {
    const Operands* ops = operands_of(v_);
    return ops ? *std::get<0>(*ops) : *this;
}
const PayoffOps& PayoffOps::right() const {
    const Operands* ops = operands_of(v_);
    return ops ? *std::get<1>(*ops) : *this;
}
double PayoffOps::constant_value() const { return v_.index() == 5 ? std::get<5>(v_) : 0.0; }

namespace {
// Kept out of line: the walk's own frames stay as small as they were.
[[gnu::noinline, gnu::cold]] MVError too_deep(std::string_view doing, std::size_t depth) {
    return MVError::evaluation(utils::stackroom::refusal(doing, depth));
}

// Each level checks the stack left against a floor read once for the whole walk.
template <class T>
Result<T> eval_below(const PayoffOps& p, const T& fixing, const char* floor, std::size_t depth) {
    using Kind = PayoffOps::Kind;
    switch (p.kind()) {
        case Kind::Index: return fixing;
        case Kind::Const: {
            T c = scalar::make<T>(p.constant_value());
            return c;
        }
        default: break;
    }
    if (!utils::stackroom::room_above(floor)) [[unlikely]]
        return too_deep("evaluating a payoff expression", depth);
    MV_TRY(T l, eval_below(p.left(), fixing, floor, depth + 1));
    MV_TRY(T r, eval_below(p.right(), fixing, floor, depth + 1));
    T out{};
    switch (p.kind()) {
        case Kind::Max: out = scalar::max(l, r); break;
        case Kind::Min: out = scalar::min(l, r); break;
        case Kind::Times: out = l * r; break;
        case Kind::Plus: out = l + r; break;
        case Kind::Minus: out = l - r; break;
        default: break;
    }
    return out;
}
}  // namespace

template <class T>
Result<T> PayoffOps::eval(const T& fixing) const {
    return eval_below(*this, fixing, utils::stackroom::floor_for(utils::stackroom::kLeafMargin), 0);
}

template Result<double> PayoffOps::eval<double>(const double&) const;
template Result<ad::dual::Dual> PayoffOps::eval<ad::dual::Dual>(const ad::dual::Dual&) const;

bool operator==(const PayoffOps& a, const PayoffOps& b) {
    Pending<std::pair<const PayoffOps*, const PayoffOps*>> todo;
    todo.push({&a, &b});
    while (!todo.empty()) {
        const auto [x, y] = todo.pop();
        if (x->v_.index() != y->v_.index()) return false;
        if (x->kind() == PayoffOps::Kind::Const) {
            if (std::bit_cast<std::uint64_t>(x->constant_value()) != std::bit_cast<std::uint64_t>(y->constant_value()))
                return false;
        } else if (x->is_binary()) {
            todo.push({&x->right(), &y->right()});
            todo.push({&x->left(), &y->left()});
        }
    }
    return true;
}

void PayoffOps::hash_into(utils::siphash::SipHasher13& h) const {
    // Depth first, left before right: each node's word is fed before its subtrees'.
    Pending<const PayoffOps*> todo;
    todo.push(this);
    while (!todo.empty()) {
        const PayoffOps* p = todo.pop();
        h.write_u64(static_cast<std::uint64_t>(p->v_.index()));
        if (p->kind() == Kind::Const) {
            h.write_u64(std::bit_cast<std::uint64_t>(p->constant_value()));
        } else if (p->is_binary()) {
            todo.push(&p->right());
            todo.push(&p->left());
        }
    }
}

std::uint64_t PayoffOps::hash() const {
    utils::siphash::SipHasher13 h;
    hash_into(h);
    return h.finish();
}

std::string PayoffOps::to_string() const {
    // Written in a loop, as the tree's other walks are: each pending item is a node to write or the text that
    // follows one of its operands.
    struct Item {
        const PayoffOps* node;
        const char* text;
    };
    std::string out;
    Pending<Item> todo;
    todo.push({this, nullptr});
    while (!todo.empty()) {
        const Item item = todo.pop();
        if (!item.node) {
            out += item.text;
            continue;
        }
        const PayoffOps& p = *item.node;
        switch (p.kind()) {
            case Kind::Index: out += "Index"; continue;
            case Kind::Const: out += "Const(" + utils::fmt::debug(p.constant_value()) + ")"; continue;
            default: break;
        }
        out += name(p.kind());
        out += "(";
        todo.push({nullptr, ")"});
        todo.push({&p.right(), nullptr});
        todo.push({nullptr, ", "});
        todo.push({&p.left(), nullptr});
    }
    return out;
}

}  // namespace marivel::instruments::cashflows::payoffops

namespace marivel::utils::serialization {

using instruments::cashflows::payoffops::Operand;
using instruments::cashflows::payoffops::PayoffOps;

// Each subtree is a level of native recursion: the thread's stack bounds how deep a form is read or written.
namespace {
thread_local std::size_t operand_depth = 0;
struct OperandLevel {
    OperandLevel() { ++operand_depth; }
    ~OperandLevel() { --operand_depth; }
};
}  // namespace

ReadStatus Codec<Operand>::read(In& in, Operand& out, ReadCtx& ctx) {
    const OperandLevel level;
    if (!stackroom::room()) [[unlikely]]
        return ctx.fail(stackroom::refusal("reading a payoff expression", operand_depth));
    return Codec<PayoffOps>::read(in, out.get(), ctx);
}

WriteStatus Codec<Operand>::write(const Operand& v, Tree& out) {
    const OperandLevel level;
    if (!stackroom::room()) [[unlikely]]
        return WriteError{stackroom::refusal("writing a payoff expression", operand_depth)};
    return Codec<PayoffOps>::write(*v, out);
}

}  // namespace marivel::utils::serialization

MV_SERIAL_INSTANTIATE(marivel::instruments::cashflows::payoffops::PayoffOps);
