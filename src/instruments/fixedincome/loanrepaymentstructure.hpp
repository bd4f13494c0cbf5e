/*
 * Holds one of three repayment structures in a variant whose position doubles as the Kind. The
 * factories pick the position, and the balance calculation reads it back through kind and the
 * residual fraction. A value is copied and compared as plain data, with no range check on the way
 * in.
 */
#pragma once
// How an amortising loan repays its principal.
#include <variant>

namespace marivel::instruments::fixedincome::loanrepaymentstructure {

struct Balloon {
    double residual_fraction = 0.0;  // checked when balances are computed, not when read
    friend bool operator==(const Balloon&, const Balloon&) = default;
    template <class V>
    static void describe(V& v) {
        v.record("Balloon");
        v.field("residual_fraction", &Balloon::residual_fraction);
    }
};

class LoanRepaymentStructure {
public:
    // The numbers must match the positions in value_, because kind casts the index; the names in
    // describe follow the same order.
    enum class Kind : unsigned char { Bullet = 0, French = 1, Balloon = 2 };

    LoanRepaymentStructure() = default;  // French, the default of a loan that names none
    static LoanRepaymentStructure bullet() { return LoanRepaymentStructure(std::in_place_index<0>); }
    static LoanRepaymentStructure french() { return LoanRepaymentStructure(std::in_place_index<1>); }
    static LoanRepaymentStructure balloon(double residual_fraction) {
        return LoanRepaymentStructure(std::in_place_index<2>, Balloon{residual_fraction});
    }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool is_bullet() const { return kind() == Kind::Bullet; }
    // The balloon's residual fraction; 0 for the other structures.
    double residual_fraction() const {
        const auto* b = std::get_if<2>(&value_);
        return b ? b->residual_fraction : 0.0;
    }

    friend bool operator==(const LoanRepaymentStructure&, const LoanRepaymentStructure&) = default;

    template <class V>
    static void describe(V& v) {
        v.tagged("LoanRepaymentStructure", &LoanRepaymentStructure::value_, {"Bullet", "French", "Balloon"});
    }

private:
    template <std::size_t I, class... A>
    explicit LoanRepaymentStructure(std::in_place_index_t<I> i, A&&... a) : value_(i, std::forward<A>(a)...) {}
    // Bullet and French carry no data and share std::monostate, so the index alone tells them
    // apart and access by type would not compile for them.
    std::variant<std::monostate, std::monostate, Balloon> value_{std::in_place_index<1>};
};

}  // namespace marivel::instruments::fixedincome::loanrepaymentstructure
