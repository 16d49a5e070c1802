"""Reduced Groebner bases in graded reverse lexicographic order or any other
order SymPy names (lex, grlex), weighted and two-block orders, and
elimination, modulo a prime or over the rationals, computed by the gbasis
engine.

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
import collections
import threading
import warnings
from fractions import Fraction

from ._gbasis import groebner_dense as _groebner_dense
from ._gbasis import groebner_raw as _groebner_raw
from ._gbasis import is_groebner_raw as _is_groebner_raw
from ._gbasis import learn_raw as _learn_raw
from ._gbasis import load_raw as _load_raw
from ._gbasis import parse as _parse
from ._gbasis import reduce_raw as _reduce_raw

__all__ = ["groebner", "groebner_raw", "eliminate", "reduce", "contains", "is_groebner", "learn", "load_trace", "Trace"]

# What a stopped conversion had built: a partial basis can hold millions of
# objects, and releasing them takes longer than a stop may (0.3 s for
# noon-9's basis over Q).  A thread of its own lets them go one polynomial
# at a time, so that KeyboardInterrupt reaches the caller at once and the
# caller's thread waits at most a polynomial's release for the lock.
_released = collections.deque()
_releaser_lock = threading.Lock()
_releaser = None


def _release_later(objects, nested=False):
    """Hands a list of polynomials (nested: of lists of them) over to the
    releasing thread; the extension calls this, instead of releasing them,
    when a stop abandons them."""
    global _releaser
    with _releaser_lock:
        _released.append((objects, nested))
        if _releaser is None:
            _releaser = threading.Thread(target=_release, name="gbasis release", daemon=True)
            _releaser.start()


def _release():
    global _releaser
    while True:
        with _releaser_lock:
            if not _released:
                _releaser = None
                return
            objects, nested = _released.popleft()
        while objects:
            item = objects.pop()
            while nested and item:
                item.pop()
            del item
        del objects


# SymPy's names of orders and the engine's.
_ORDERS = {"grevlex": "grevlex", "grlex": "deglex", "deglex": "deglex", "lex": "lex"}


def _order_args(order, weights, block):
    """The engine's (order, second, weights, block) for groebner's arguments."""
    names = [order] if isinstance(order, str) else list(order)
    if len(names) not in (1, 2) or not all(isinstance(n, str) for n in names):
        raise ValueError(f"order must be one name or, with block, a pair of names, not {order!r}")
    if len(names) == 2 and block is None:
        raise ValueError("order: a pair of names needs block=K")
    for n in names:
        if n not in _ORDERS:
            raise ValueError(f"order must be 'grevlex', 'grlex' (or 'deglex') or 'lex', not {n!r}")
    first, second = _ORDERS[names[0]], _ORDERS[names[-1]]
    if block is not None and (isinstance(block, bool) or not isinstance(block, int)):
        raise ValueError(f"block must be an int K, the number of variables of the first block, not {block!r}")
    if block is not None and block < 1:
        raise ValueError(f"block: {block} is not a positive number of variables")
    ws = []
    if weights is not None:
        ws = list(weights)
        if not ws or any(isinstance(w, bool) or not isinstance(w, int) for w in ws):
            raise ValueError(f"weights must be positive ints, one a variable, not {weights!r}")
        if any(w < 1 for w in ws):
            raise ValueError(f"weights: {[w for w in ws if w < 1][0]} is not a positive int")
    return first, second, ws, block or 0


def groebner_raw(nvars, modulus, polys, threads=None, verbose=False, order="grevlex", weights=None, block=None,
                 max_memory=None):
    """The reduced Groebner basis of the ideal of polys.

    nvars: the number of variables, variable 0 the greatest.
    modulus: a prime below 2**31, or None for the rational numbers.
    polys: polynomials, each a list of (exponents, coefficient) pairs:
        a tuple of nvars non-negative ints, and an int of any size (or a
        fractions.Fraction; modulo p it means a times the inverse of b).
    threads: worker threads (default: all); verbose: the engine's report on
        standard error.
    order, weights, block: the monomial order, as groebner() takes it.
    max_memory: a ceiling in bytes on what the computation holds at once
        (default: none); past it MemoryError is raised.

    Returns the basis in the same shape, monic, in increasing order of
    leading monomial, terms in decreasing order: coefficients are ints in
    [1, p) modulo p, Fractions over the rationals.  Raises ValueError for
    bad input and KeyboardInterrupt when Ctrl-C stops it.
    """
    first, second, ws, k = _order_args(order, weights, block)
    return _groebner_raw(nvars, modulus, [list(f) for f in polys], threads, verbose, first, second, ws, k, max_memory)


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


def groebner(polys, *gens, order="grevlex", weights=None, block=None, modulus=None, threads=None, verbose=False,
             max_memory=None):
    """The reduced Groebner basis, like sympy.groebner(polys, *gens,
    modulus=p, order=order).

    polys: SymPy expressions, Poly objects, or strings in the tool's syntax
        ("3/4*x^2*y - z", ** accepted beside ^).
    gens: the variables, greatest first; by default the free symbols of the
        polynomials in SymPy's order.
    order: 'grevlex' (the default), 'grlex' (or 'deglex') or 'lex'; with
        block, one name for both blocks or a pair of names.
    weights: positive ints, one a variable: the weighted degree decides
        first, ties broken by order ('grevlex': Singular's wp, the reverse
        lexicographic rule with no total degree in between; 'grlex': its
        Wp, lexicographic).
    block: K, for the product of two blocks: the first K gens, then the
        rest.
    modulus: a prime below 2**31, or None for the rational numbers.
    threads, verbose, max_memory: as for groebner_raw.

    Returns a list of sympy.Poly over GF(modulus) or QQ in gens, monic in
    the order, in increasing order of leading monomial.  Raises ValueError,
    naming the polynomial, for a coefficient outside the rationals (sqrt(2),
    I, a symbol that is not a generator), a float that is not an integer
    (write sympy.Rational('0.1') or a string), and for generators that are
    not symbols or repeat.
    """
    first, second, ws, k = _order_args(order, weights, block)
    return _groebner(polys, gens, modulus, threads, verbose, (first, second, ws, k), max_memory)


def eliminate(polys, eliminate, *gens, modulus=None, threads=None, max_memory=None):
    """The reduced basis of the elimination ideal: the polynomials of the
    ideal free of the first K gens, computed in the block order of the
    first K gens and the rest (each grevlex).

    eliminate: K, or the list of the first K gens (then gens, when not
        given, are those followed by the other free symbols in SymPy's
        order).

    Returns a list of sympy.Poly in the remaining gens, in increasing order
    of leading monomial in grevlex.
    """
    import sympy

    polys = list(polys)
    if len(gens) == 1 and isinstance(gens[0], (list, tuple)):
        gens = tuple(gens[0])
    if isinstance(eliminate, bool) or not isinstance(eliminate, (int, list, tuple)):
        raise ValueError(f"eliminate must be an int K or a list of the first K gens, not {eliminate!r}")
    if isinstance(eliminate, int):
        k = eliminate
    else:
        first = tuple(eliminate)
        k = len(first)
        if not gens:
            rest = set()
            for e in _expressions(polys):
                rest |= e.free_symbols
            from sympy.polys.polyutils import _sort_gens
            gens = first + tuple(_sort_gens([s for s in rest if s not in first]))
        elif tuple(gens[:k]) != first:
            raise ValueError(f"eliminate: {list(first)} are not the first {k} gens")
    basis = _groebner(polys, gens, modulus, threads, False, ("grevlex", "grevlex", [], k), max_memory,
                      eliminating=True)
    if not basis:
        return []
    gens = basis[0].gens
    out = []
    for f in basis:
        if any(m[:k] != (0,) * k for m in f.monoms()):
            continue
        # From the terms, not the expression: SymPy's expansion of a large
        # expression costs far more than the basis.
        out.append(sympy.Poly.from_dict({m[k:]: c for m, c in f.as_dict().items()}, *gens[k:], domain=f.domain)
                   if len(gens) > k else f)
    return out


def _expressions(polys):
    """The polynomials as SymPy expressions."""
    import sympy

    exprs = []
    for f in polys:
        if isinstance(f, str):
            exprs.append(sympy.sympify(f.replace("^", "**")))
        elif isinstance(f, sympy.Poly):
            exprs.append(f.as_expr())
        else:
            exprs.append(sympy.sympify(f))
    return exprs


def _groebner(polys, gens, modulus, threads, verbose, order, max_memory=None, eliminating=False):
    first, second, ws, k = order
    gens, raw = _raw(polys, gens, modulus, k if eliminating else None)
    return _computed(lambda domain, make: _groebner_dense(len(gens), modulus, raw, threads, verbose, domain, first,
                                                          second, ws, k, max_memory, eliminating, make)
                     if domain is not None else
                     _groebner_raw(len(gens), modulus, raw, threads, verbose, first, second, ws, k, max_memory,
                                   eliminating),
                     gens, modulus)


def _raw(polys, gens, modulus, eliminating=None):
    """The variables (given, or the free symbols in SymPy's order) and the
    polynomials as (exponents, coefficient) lists; eliminating: the K of
    eliminate, checked against the variables."""
    import sympy

    k = eliminating
    polys = list(polys)
    if len(gens) == 1 and isinstance(gens[0], (list, tuple)):
        gens = tuple(gens[0])
    if not gens:
        symbols = set()
        for e in _expressions(polys):
            symbols |= e.free_symbols
        from sympy.polys.polyutils import _sort_gens
        gens = tuple(_sort_gens(list(symbols)))
    gens = _generators(gens)
    if not gens:
        # A sympy.Poly needs a generator; groebner_raw takes systems without.
        raise ValueError("no generators: name at least one (or use groebner_raw(0, modulus, polys) for constants)")
    if eliminating is not None and not 1 <= k <= len(gens) - 1:
        raise ValueError(f"eliminate: {k} is outside 1..{len(gens) - 1} ({len(gens)} gens)")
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
            poly = sympy.Poly(expr, *gens, domain=sympy.QQ)
        except sympy.polys.polyerrors.CoercionFailed:
            coeffs = sympy.Poly(expr, *gens).coeffs()
            bad = next((c for c in coeffs if not c.is_rational), expr)
            raise ValueError(f"polynomial {i + 1}: coefficient {bad} is not a rational number") from None
        except sympy.PolynomialError as e:
            raise ValueError(f"polynomial {i + 1}: not a polynomial in {', '.join(names)}: {e}") from None
        raw.append([(tuple(m), _coefficient(c)) for m, c in poly.terms()])
    return gens, raw


def _computed(call, gens, modulus, many=False):
    """The polynomials call(domain, make) returns (with many, a list of
    lists of them) as sympy.Poly objects: made in the extension from SymPy's
    dense form when this SymPy has it (domain and make, the constructors,
    given), else returned as (exponents, coefficient) lists (both None) and
    made here."""
    import sympy

    domain = sympy.QQ if modulus is None else sympy.GF(modulus)
    dmp = _dense_class()
    if dmp is not None:
        return call(domain, (getattr(dmp, "new", dmp), sympy.Poly.new, tuple(gens)))
    result = call(None, None)
    return [_polys(b, gens, modulus) for b in result] if many else _polys(result, gens, modulus)


def _polys(basis, gens, modulus):
    """(exponents, coefficient) lists as sympy.Poly objects in gens."""
    import sympy

    domain = sympy.QQ if modulus is None else sympy.GF(modulus)
    out = []
    for f in basis:
        rep = {m: (sympy.Rational(c.numerator, c.denominator) if isinstance(c, Fraction) else c) for m, c in f}
        out.append(sympy.Poly.from_dict(rep, *gens, domain=domain))
    return out


def reduce(polys, basis, *gens, modulus=None, order="grevlex", weights=None, block=None, threads=None,
           verbose=False):
    """The normal forms of polys modulo the ideal of basis (any generators:
    its reduced Groebner basis is computed first), in order, as sympy.Poly
    objects; a member of the ideal gives the zero polynomial.  All of them
    are reduced together, in one matrix.

        >>> gbasis.reduce([x**3, x*y - z**2], [x**2 + y*z - 1, x*y - z**2, y**3 - x], x, y, z, modulus=7)
        [Poly(x - z**3, x, y, z, modulus=7), Poly(0, x, y, z, modulus=7)]
    """
    first, second, ws, k = _order_args(order, weights, block)
    polys, basis = list(polys), list(basis)
    gens, raw = _raw(polys + basis, gens, modulus)
    # Normal forms may be zero, which SymPy's dense form writes otherwise.
    forms = _reduce_raw(len(gens), modulus, raw[: len(polys)], raw[len(polys) :], threads, verbose, first, second, ws,
                        k)
    return _polys(forms, gens, modulus)


def contains(ideal, f, *gens, modulus=None, order="grevlex", weights=None, block=None, threads=None, verbose=False):
    """Whether f lies in the ideal generated by the polynomials of ideal."""
    return reduce([f], ideal, *gens, modulus=modulus, order=order, weights=weights, block=block, threads=threads,
                  verbose=verbose)[0].is_zero


def is_groebner(polys, *gens, modulus=None, order="grevlex", weights=None, block=None, threads=None, verbose=False):
    """Whether the polynomials are a Groebner basis, in the order, of the
    ideal they generate (not necessarily reduced)."""
    first, second, ws, k = _order_args(order, weights, block)
    gens, raw = _raw(list(polys), gens, modulus)
    return _is_groebner_raw(len(gens), modulus, raw, threads, verbose, first, second, ws, k)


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

        def call(domain, make):
            basis, how = self._raw.apply(raw, verbose, domain, make)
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
        # Systems of strings go to the extension as they are: it reads them.
        raws = [s if all(isinstance(f, str) for f in s) else _raw(s, self.gens, self.modulus)[1]
                for s in map(list, systems)]
        fresh = []

        def call(domain, make):
            bases, which = self._raw.apply_many(raws, verbose, domain, make)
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


def learn(polys, *gens, modulus=None, order="grevlex", weights=None, block=None, threads=None, verbose=False):
    """Computes the reduced basis of polys in the order (as groebner takes
    it) with the run recorded, and returns the Trace (the basis is its
    .basis)."""
    first, second, ws, k = _order_args(order, weights, block)
    gens, raw = _raw(list(polys), gens, modulus)
    learned = []

    def call(domain, make):
        trace, basis = _learn_raw([str(g) for g in gens], modulus, raw, threads, verbose, domain, first, second, ws,
                                  k, make)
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
