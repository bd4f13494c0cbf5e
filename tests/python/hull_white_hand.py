"""Hull-White quantities by hand, for the callable-bond tests' hand values."""
import math


def hw_bond_factor(alpha, tau):
    return (1.0 - math.exp(-alpha * tau)) / alpha


def early_payment_convexity(alpha, sigma, f, r, e, m=4000):
    """ln E[D(0,r) P(f,r)/P(f,e)] - ln(P(0,r) P(0,f)/P(0,e)) under Hull-White: the growth of a rate fixed at f
    over [f, e] is worth this much more when paid at r < e (midpoint rule over [0, f])."""
    h = f / m
    return sigma * sigma * h * sum(
        (hw_bond_factor(alpha, e - t) - hw_bond_factor(alpha, r - t)) *
        (hw_bond_factor(alpha, e - t) - hw_bond_factor(alpha, f - t)) for t in ((i + 0.5) * h for i in range(m)))
