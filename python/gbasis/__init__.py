"""Reduced Groebner bases in graded reverse lexicographic order, modulo a
prime or over the rationals, computed by the gbasis engine.

    >>> from sympy import symbols
    >>> import gbasis
    >>> x, y, z = symbols("x y z")
    >>> gbasis.groebner([x**2 + y*z - 1, x*y - z**2, y**3 - x], x, y, z, modulus=7)
    [Poly(x*y - z**2, x, y, z, modulus=7), ...]

groebner() takes and returns SymPy objects; groebner_raw() works on plain
lists of (exponents, coefficient) pairs and needs no SymPy.
"""
from fractions import Fraction

from ._gbasis import groebner_dense as _groebner_dense
from ._gbasis import groebner_raw as _groebner_raw
from ._gbasis import parse as _parse

__all__ = ["groebner", "groebner_raw"]


def groebner_raw(nvars, modulus, polys, threads=None, verbose=False, max_memory=None):
    """The reduced Groebner basis of the ideal of polys.

    nvars: the number of variables, variable 0 the greatest.
    modulus: a prime below 2**31, or None for the rational numbers.
    polys: polynomials, each a list of (exponents, coefficient) pairs:
        a tuple of nvars non-negative ints, and an int of any size (or a
        fractions.Fraction; modulo p it means a times the inverse of b).
    threads: worker threads (default: all); verbose: the engine's report on
        standard error.
    max_memory: a ceiling in bytes on what the computation holds at once
        (default: none); past it MemoryError is raised.

    Returns the basis in the same shape, monic, in increasing order of
    leading monomial, terms in decreasing order: coefficients are ints in
    [1, p) modulo p, Fractions over the rationals.  Raises ValueError for
    bad input and KeyboardInterrupt when Ctrl-C stops it.
    """
    return _groebner_raw(nvars, modulus, [list(f) for f in polys], threads, verbose, max_memory)


def _dense_class():
    """SymPy's dense polynomial class (a list of lists of coefficients in
    each variable), or None when this SymPy has none."""
    try:
        from sympy.polys.polyclasses import DMP
    except ImportError:
        return None
    return DMP


def _coefficient(c):
    """A SymPy domain element as an int or a Fraction."""
    if hasattr(c, "numerator") and hasattr(c, "denominator"):
        num, den = c.numerator, c.denominator
        num = num() if callable(num) else num
        den = den() if callable(den) else den
        if int(den) == 1:
            return int(num)
        return Fraction(int(num), int(den))
    try:
        return int(c)
    except TypeError:
        raise ValueError(f"coefficient {c} is not a rational number") from None


def _float_check(i, expr):
    """Refuses a float that is not an integer: its exact binary value is
    rarely the number that was meant."""
    import sympy

    for f in expr.atoms(sympy.Float):
        if not float(f).is_integer():
            raise ValueError(f"polynomial {i + 1}: float coefficient {float(f)!r} (its exact binary value is rarely "
                             f"what is meant): write sympy.Rational('{float(f)!r}') or pass the polynomial as a string")


def _generators(gens):
    """The generators as SymPy symbols (names taken as symbols), each once."""
    import sympy

    out = tuple(sympy.Symbol(g) if isinstance(g, str) else g for g in gens)
    for g in out:
        if not isinstance(g, sympy.Symbol):
            raise ValueError(f"generator {g} is not a symbol")
    seen = set()
    for g in out:
        if g in seen:
            raise ValueError(f"generator {g} is given twice")
        seen.add(g)
    return out


def groebner(polys, *gens, modulus=None, threads=None, verbose=False, max_memory=None):
    """The reduced Groebner basis in graded reverse lexicographic order, like
    sympy.groebner(polys, *gens, modulus=p, order='grevlex').

    polys: SymPy expressions, Poly objects, or strings in the tool's syntax
        ("3/4*x^2*y - z", ** accepted beside ^).
    gens: the variables, greatest first; by default the free symbols of the
        polynomials in SymPy's order.
    modulus: a prime below 2**31, or None for the rational numbers.
    threads, verbose, max_memory: as for groebner_raw.

    Returns a list of sympy.Poly over GF(modulus) or QQ in gens, in
    increasing order of leading monomial.  Raises ValueError, naming the
    polynomial, for a coefficient outside the rationals (sqrt(2), I, a
    symbol that is not a generator), a float that is not an integer (write
    sympy.Rational('0.1') or a string), and for generators that are not
    symbols or repeat.
    """
    import sympy

    polys = list(polys)
    if len(gens) == 1 and isinstance(gens[0], (list, tuple)):
        gens = tuple(gens[0])
    if not gens:
        exprs = []
        for f in polys:
            if isinstance(f, str):
                exprs.append(sympy.sympify(f.replace("^", "**")))
            elif isinstance(f, sympy.Poly):
                exprs.append(f.as_expr())
            else:
                exprs.append(sympy.sympify(f))
        symbols = set()
        for e in exprs:
            symbols |= e.free_symbols
        from sympy.polys.polyutils import _sort_gens
        gens = tuple(_sort_gens(list(symbols)))
    gens = _generators(gens)
    names = [str(g) for g in gens]
    raw = []
    strings = [(i, f) for i, f in enumerate(polys) if isinstance(f, str)]
    parsed = dict(zip((i for i, _ in strings), _parse(names, modulus, [f for _, f in strings]))) if strings else {}
    known = set(gens)
    for i, f in enumerate(polys):
        if i in parsed:
            raw.append(parsed[i])
            continue
        try:
            expr = f.as_expr() if isinstance(f, sympy.Poly) else sympy.sympify(f)
        except sympy.SympifyError as e:
            raise ValueError(f"polynomial {i + 1}: not an expression: {e}") from None
        unknown = sorted(str(s) for s in expr.free_symbols - known)
        if unknown:
            raise ValueError(f"polynomial {i + 1}: unknown variable '{unknown[0]}' (the generators are "
                             f"{', '.join(names) or 'none'})")
        _float_check(i, expr)
        try:
            poly = sympy.Poly(expr, *gens, domain=sympy.QQ) if gens else None
            constant = None if gens else sympy.QQ.from_sympy(expr)
        except sympy.polys.polyerrors.CoercionFailed:
            coeffs = sympy.Poly(expr, *gens).coeffs() if gens else [expr]
            bad = next((c for c in coeffs if not c.is_rational), expr)
            raise ValueError(f"polynomial {i + 1}: coefficient {bad} is not a rational number") from None
        except sympy.PolynomialError as e:
            raise ValueError(f"polynomial {i + 1}: not a polynomial in {', '.join(names)}: {e}") from None
        if poly is None:  # no variables: a constant
            raw.append([((), _coefficient(constant))] if constant != 0 else [])
        else:
            raw.append([(tuple(m), _coefficient(c)) for m, c in poly.terms()])
    domain = sympy.QQ if modulus is None else sympy.GF(modulus)
    dmp = _dense_class() if gens else None
    if dmp is not None:
        # The basis comes back in SymPy's dense form, ready for Poly.new.
        dense = _groebner_dense(len(gens), modulus, raw, threads, verbose, domain, max_memory)
        level = len(gens) - 1
        return [sympy.Poly.new(dmp(rep, domain, level), *gens) for rep in dense]
    basis = _groebner_raw(len(gens), modulus, raw, threads, verbose, max_memory)
    out = []
    for f in basis:
        rep = {m: (sympy.Rational(c.numerator, c.denominator) if isinstance(c, Fraction) else c) for m, c in f}
        if gens:
            out.append(sympy.Poly.from_dict(rep, *gens, domain=domain))
        else:
            out.append(sympy.Poly(rep.get((), 0), domain=domain))
    return out
