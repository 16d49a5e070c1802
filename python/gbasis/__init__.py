"""Reduced Groebner bases in graded reverse lexicographic order, modulo a
prime or over the rationals, computed by the gbasis engine.

    >>> from sympy import symbols
    >>> import gbasis
    >>> x, y, z = symbols("x y z")
    >>> gbasis.groebner([x**2 + y*z - 1, x*y - z**2, y**3 - x], x, y, z, modulus=7)
    [Poly(x*y - z**2, x, y, z, modulus=7), ...]

groebner() takes and returns SymPy objects; groebner_raw() works on plain
lists of (exponents, coefficient) pairs and needs no SymPy.

Using a basis: reduce() gives normal forms, contains() tests membership,
is_groebner() tests a basis; learn() records a run whose Trace computes the
bases of systems of the same shape with other coefficients (apply,
apply_many), and saves it to a file that load_trace() reads back.
"""
import warnings
from fractions import Fraction

from ._gbasis import groebner_dense as _groebner_dense
from ._gbasis import groebner_raw as _groebner_raw
from ._gbasis import is_groebner_raw as _is_groebner_raw
from ._gbasis import learn_raw as _learn_raw
from ._gbasis import load_raw as _load_raw
from ._gbasis import parse as _parse
from ._gbasis import reduce_raw as _reduce_raw

__all__ = ["groebner", "groebner_raw", "reduce", "contains", "is_groebner", "learn", "load_trace", "Trace"]


def groebner_raw(nvars, modulus, polys, threads=None, verbose=False):
    """The reduced Groebner basis of the ideal of polys.

    nvars: the number of variables, variable 0 the greatest.
    modulus: a prime below 2**31, or None for the rational numbers.
    polys: polynomials, each a list of (exponents, coefficient) pairs:
        a tuple of nvars non-negative ints, and an int of any size (or a
        fractions.Fraction; modulo p it means a times the inverse of b).
    threads: worker threads (default: all); verbose: the engine's report on
        standard error.

    Returns the basis in the same shape, monic, in increasing order of
    leading monomial, terms in decreasing order: coefficients are ints in
    [1, p) modulo p, Fractions over the rationals.  Raises ValueError for
    bad input and KeyboardInterrupt when Ctrl-C stops it.
    """
    return _groebner_raw(nvars, modulus, [list(f) for f in polys], threads, verbose)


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


def groebner(polys, *gens, modulus=None, threads=None, verbose=False):
    """The reduced Groebner basis in graded reverse lexicographic order, like
    sympy.groebner(polys, *gens, modulus=p, order='grevlex').

    polys: SymPy expressions, Poly objects, or strings in the tool's syntax
        ("3/4*x^2*y - z", ** accepted beside ^).
    gens: the variables, greatest first; by default the free symbols of the
        polynomials in SymPy's order.
    modulus: a prime below 2**31, or None for the rational numbers.

    Returns a list of sympy.Poly over GF(modulus) or QQ in gens, in
    increasing order of leading monomial.
    """
    import sympy

    gens, raw = _raw(polys, gens, modulus)
    return _computed(lambda domain: _groebner_dense(len(gens), modulus, raw, threads, verbose, domain)
                     if domain is not None else _groebner_raw(len(gens), modulus, raw, threads, verbose), gens, modulus)


def _computed(call, gens, modulus, many=False):
    """The polynomials call(domain) returns (with many, a list of lists of
    them) as sympy.Poly objects: they come in SymPy's dense form, ready for
    Poly.new, when this SymPy has it (domain given), else as (exponents,
    coefficient) lists (domain None)."""
    import sympy

    domain = sympy.QQ if modulus is None else sympy.GF(modulus)
    dmp = _dense_class() if gens else None
    if dmp is None:
        convert = lambda polys: _polys(polys, gens, modulus)  # noqa: E731
        result = call(None)
    else:
        level = len(gens) - 1
        convert = lambda polys: [sympy.Poly.new(dmp(rep, domain, level), *gens) for rep in polys]  # noqa: E731
        result = call(domain)
    return [convert(b) for b in result] if many else convert(result)


def _raw(polys, gens, modulus):
    """The variables (given, or the free symbols in SymPy's order) and the
    polynomials as (exponents, coefficient) lists."""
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
    gens = tuple(gens)
    names = [str(g) for g in gens]
    raw = []
    strings = [(i, f) for i, f in enumerate(polys) if isinstance(f, str)]
    parsed = dict(zip((i for i, _ in strings), _parse(names, modulus, [f for _, f in strings]))) if strings else {}
    known = set(gens)
    for i, f in enumerate(polys):
        if i in parsed:
            raw.append(parsed[i])
            continue
        expr = f.as_expr() if isinstance(f, sympy.Poly) else sympy.sympify(f)
        unknown = sorted(str(s) for s in expr.free_symbols - known)
        if unknown:
            raise ValueError(f"polynomial {i + 1}: unknown variable '{unknown[0]}'")
        try:
            poly = sympy.Poly(expr, *gens, domain=sympy.QQ) if gens else None
        except sympy.PolynomialError as e:
            raise ValueError(f"polynomial {i + 1}: not a polynomial in {', '.join(names)}: {e}") from None
        if poly is None:  # no variables: a constant
            raw.append([((), _coefficient(sympy.Rational(expr)))] if expr != 0 else [])
        else:
            raw.append([(tuple(m), _coefficient(c)) for m, c in poly.terms()])
    return gens, raw


def _polys(basis, gens, modulus):
    """(exponents, coefficient) lists as sympy.Poly objects in gens."""
    import sympy

    domain = sympy.QQ if modulus is None else sympy.GF(modulus)
    out = []
    for f in basis:
        rep = {m: (sympy.Rational(c.numerator, c.denominator) if isinstance(c, Fraction) else c) for m, c in f}
        if gens:
            out.append(sympy.Poly.from_dict(rep, *gens, domain=domain))
        else:
            out.append(sympy.Poly(rep.get((), 0), domain=domain))
    return out


def _grevlex(order):
    if order != "grevlex":
        raise ValueError(f"order '{order}': this version computes in 'grevlex' only")


def reduce(polys, basis, *gens, modulus=None, order="grevlex", threads=None, verbose=False):
    """The normal forms of polys modulo the ideal of basis (any generators:
    its reduced Groebner basis is computed first), in order, as sympy.Poly
    objects; a member of the ideal gives the zero polynomial.  All of them
    are reduced together, in one matrix.

        >>> gbasis.reduce([x**3, x*y - z**2], [x**2 + y*z - 1, x*y - z**2, y**3 - x], x, y, z, modulus=7)
        [Poly(x - z**3, x, y, z, modulus=7), Poly(0, x, y, z, modulus=7)]
    """
    _grevlex(order)
    polys, basis = list(polys), list(basis)
    gens, raw = _raw(polys + basis, gens, modulus)
    # Normal forms may be zero, which SymPy's dense form writes otherwise.
    return _polys(_reduce_raw(len(gens), modulus, raw[: len(polys)], raw[len(polys) :], threads, verbose), gens,
                  modulus)


def contains(ideal, f, *gens, modulus=None, order="grevlex", threads=None, verbose=False):
    """Whether f lies in the ideal generated by the polynomials of ideal."""
    return reduce([f], ideal, *gens, modulus=modulus, order=order, threads=threads, verbose=verbose)[0].is_zero


def is_groebner(polys, *gens, modulus=None, order="grevlex", threads=None, verbose=False):
    """Whether the polynomials are a Groebner basis of the ideal they
    generate (not necessarily reduced)."""
    _grevlex(order)
    gens, raw = _raw(list(polys), gens, modulus)
    return _is_groebner_raw(len(gens), modulus, raw, threads, verbose)


class Trace:
    """A learned run (see learn): the bases of systems with the learned
    system's variables, characteristic and terms, other coefficients.

    A system with other terms is computed afresh with a warning; one whose
    coefficients do not fit the trace (a pivot vanishes, or a row that
    vanished when it was learned does not) too.  The result is always the
    basis a fresh computation gives.
    """

    def __init__(self, raw, gens):
        self._raw = raw
        self.gens = tuple(gens)
        self.modulus = raw.modulus

    def apply(self, polys, verbose=False):
        """The reduced basis of polys, by replaying the trace."""
        _, raw = _raw(list(polys), self.gens, self.modulus)
        fresh = []

        def call(domain):
            basis, how = self._raw.apply(raw, verbose, domain)
            fresh.append(how)
            return basis

        basis = _computed(call, self.gens, self.modulus)
        if fresh[0]:
            warnings.warn(f"gbasis: {fresh[0]}; computed afresh", stacklevel=2)
        return basis

    def apply_many(self, systems, verbose=False):
        """The reduced bases of many systems (each a list of polynomials),
        the replays side by side on the workers with the interpreter's lock
        released."""
        raws = [_raw(list(s), self.gens, self.modulus)[1] for s in systems]
        fresh = []

        def call(domain):
            bases, which = self._raw.apply_many(raws, verbose, domain)
            fresh.extend(which)
            return bases

        bases = _computed(call, self.gens, self.modulus, many=True)
        if fresh:
            warnings.warn(f"gbasis: systems {fresh}: the coefficients do not fit the trace; computed afresh",
                          stacklevel=2)
        return bases

    def save(self, path):
        """Writes the trace to the file path (see load_trace)."""
        with open(path, "wb") as f:
            f.write(self._raw.save())


def learn(polys, *gens, modulus=None, order="grevlex", threads=None, verbose=False):
    """Computes the reduced basis of polys with the run recorded, and
    returns the Trace (the basis is its .basis)."""
    _grevlex(order)
    gens, raw = _raw(list(polys), gens, modulus)
    learned = []

    def call(domain):
        trace, basis = _learn_raw([str(g) for g in gens], modulus, raw, threads, verbose, domain)
        learned.append(trace)
        return basis

    basis = _computed(call, gens, modulus)
    t = Trace(learned[0], gens)
    t.basis = basis
    return t


def load_trace(path, *gens):
    """A Trace from a file that Trace.save wrote; gens default to symbols
    named as the trace's variables.  A damaged, truncated or foreign file
    raises ValueError saying which."""
    import sympy

    with open(path, "rb") as f:
        raw = _load_raw(f.read(), str(path))
    if not gens:
        gens = sympy.symbols(raw.variables)
        if not isinstance(gens, (list, tuple)):
            gens = (gens,)
    elif [str(g) for g in gens] != list(raw.variables):
        raise ValueError(f"{path}: the trace was learned on the variables {', '.join(raw.variables)}")
    return Trace(raw, gens)
