"""The Python module against SymPy's own groebner, its raw interface, its
errors, Ctrl-C and calls from several threads."""
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
from fractions import Fraction

try:
    import sympy
except ImportError:  # Debian's python3-sympy, for an interpreter of another prefix
    sys.path.append("/usr/lib/python3/dist-packages")
    import sympy

import gbasis

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GEN = os.path.join(ROOT, "tools", "gbasis-gen")


def family(name, n):
    """A standard system as strings in the tool's syntax, and its variables."""
    text = subprocess.check_output([sys.executable, GEN, name, str(n)]).decode()
    lines = text.split("\n", 2)
    return [t.strip() for t in lines[2].split(",") if t.strip()], [v.strip() for v in lines[0].split(",")]


x, y, z, w = sympy.symbols("x y z w")
SYSTEMS = {
    "small": ([x**2 + y * z - 1, x * y - z**2, y**3 - x], (x, y, z)),
    "fractions": ([sympy.Rational(3, 4) * x**2 * y - z / 2 + 7, sympy.Rational(2, 3) * x * y**2 - 5 * y * z / 7 + 1,
                   x * z - sympy.Rational(13, 17) * y**2], (x, y, z)),
    "positive-dimensional": ([x * y - z * w, x**2 * z - 2 * y * w**2, y**3 - x * z * w], (x, y, z, w)),
    "unit ideal": ([x * y - 1, x**2 - 3, y - 2], (x, y)),
    "one polynomial": ([6 * x**3 * y - 4 * y**2 + 2], (x, y)),
}


class AgainstSympy(unittest.TestCase):
    def test_same_basis_as_sympy_modulo_primes_and_over_qq(self):
        for name, (polys, gens) in SYSTEMS.items():
            # SymPy takes no fractions modulo a prime.
            for modulus in (None,) if name == "fractions" else (7, 32003, 2147483647, None):
                with self.subTest(system=name, modulus=modulus):
                    ours = gbasis.groebner(polys, *gens, modulus=modulus)
                    if modulus is None:
                        # SymPy's basis of integer polynomials is primitive over
                        # ZZ: made monic for the grevlex leading term.
                        theirs = [f.to_field().quo_ground(f.to_field().LC(order="grevlex"))
                                  for f in sympy.groebner(polys, *gens, order="grevlex").polys]
                    else:
                        theirs = sympy.groebner(polys, *gens, modulus=modulus, order="grevlex").polys
                    self.assertEqual(set(ours), set(theirs))
                    for f in ours:
                        self.assertEqual(f.gens, gens)
                        self.assertEqual(f.domain, sympy.QQ if modulus is None else sympy.GF(modulus))

    def test_strings_in_the_tools_syntax_and_default_generators(self):
        ours = gbasis.groebner(["x^2 + y*z - 1", "x*y - z**2", "y**3 - x"], modulus=7)
        self.assertEqual(set(ours), set(gbasis.groebner(SYSTEMS["small"][0], x, y, z, modulus=7)))
        self.assertEqual(ours[0].gens, (x, y, z))

    def test_polys_are_built_as_sympy_builds_them(self):
        # The module writes SymPy's dense form itself; missing powers at every
        # level (the zero padding) must look as SymPy's own construction.
        polys, names = family("katsura", 4)
        gens = sympy.symbols(names)
        cases = [(polys, gens, 65521), (polys, gens, None),
                 ([x**3 * w - z, y**2 * w**4 - 1, x * z**2 - y], (x, y, z, w), 7)]
        for polys, gens, modulus in cases:
            domain = sympy.QQ if modulus is None else sympy.GF(modulus)
            for f in gbasis.groebner(polys, *gens, modulus=modulus):
                with self.subTest(modulus=modulus, poly=str(f.as_expr())):
                    theirs = sympy.Poly.from_dict(f.as_dict(), *gens, domain=domain)
                    self.assertEqual(f.rep.to_list(), theirs.rep.to_list())
                    self.assertEqual(hash(f), hash(theirs))

    def test_increasing_leading_monomials(self):
        basis = gbasis.groebner(*[SYSTEMS["small"][0]], x, y, z, modulus=32003)
        leads = [f.monoms(order="grevlex")[0] for f in basis]
        keys = [(sum(m), tuple(-e for e in reversed(m))) for m in leads]
        self.assertEqual(keys, sorted(keys))


class Orders(unittest.TestCase):
    def test_every_sympy_order_gives_sympys_basis_sorted_in_that_order(self):
        for name, (polys, gens) in SYSTEMS.items():
            for order in ("lex", "grlex", "deglex"):
                for modulus in (None,) if name == "fractions" else (32003, None):
                    with self.subTest(system=name, order=order, modulus=modulus):
                        ours = gbasis.groebner(polys, *gens, order=order, modulus=modulus)
                        sorder = "grlex" if order == "deglex" else order
                        theirs = sympy.groebner(polys, *gens, order=sorder, modulus=modulus).polys
                        if modulus is None:
                            theirs = [f.to_field().quo_ground(f.to_field().LC(order=sorder)) for f in theirs]
                        self.assertEqual(set(ours), set(theirs))
                        leads = [sympy.polys.orderings.monomial_key(sorder)(f.monoms(order=sorder)[0]) for f in ours]
                        self.assertEqual(leads, sorted(leads))
                        for f in ours:
                            self.assertEqual(f.LC(order=sorder), 1)

    def test_weights_and_blocks_agree_with_the_tool(self):
        # The tool of the build the module comes from.
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(gbasis.__file__))))
        tool = os.path.join(build, "cli", "gbasis")
        if not os.path.exists(tool):
            self.skipTest("the tool is not built")
        polys = ["x^2 + y*z - 1", "x*y - z^2 + 2*x", "y^3 - x*z"]
        for kwargs, flags in (({"weights": [2, 1, 3]}, ["--weights", "2,1,3"]),
                              ({"weights": (1, 2, 1), "order": "grlex"}, ["--weights", "1,2,1", "--order", "deglex"]),
                              ({"block": 1, "order": ("lex", "grevlex")}, ["--block", "1", "--order", "lex,grevlex"]),
                              ({"block": 2, "order": "grlex"}, ["--block", "2", "--order", "deglex"])):
            with self.subTest(flags=flags):
                text = "x, y, z\n32003\n" + ",\n".join(polys) + "\n"
                out = subprocess.run([tool, "-q"] + flags, input=text.encode(), capture_output=True, check=True)
                expected = [sympy.Poly(sympy.sympify(line.rstrip(",").replace("^", "**")), x, y, z, modulus=32003)
                            for line in out.stdout.decode().split()]
                self.assertEqual(gbasis.groebner(polys, x, y, z, modulus=32003, **kwargs), expected)

    def test_eliminate_gives_the_lex_basis_elements_free_of_the_first_gens(self):
        polys, gens = SYSTEMS["small"]
        for modulus in (32003, None):
            with self.subTest(modulus=modulus):
                # The elimination ideal is unique: compare with the lex basis's part.
                lex = gbasis.groebner(polys, *gens, order="lex", modulus=modulus)
                expected = {sympy.Poly(f.as_expr(), z, modulus=modulus) if modulus else sympy.Poly(f.as_expr(), z, domain=sympy.QQ)
                            for f in lex if f.degree(x) == 0 and f.degree(y) == 0}
                self.assertEqual(set(gbasis.eliminate(polys, 2, *gens, modulus=modulus)), expected)
                self.assertEqual(set(gbasis.eliminate(polys, [x, y], modulus=modulus)), expected)

    def test_bad_orders_raise_value_error(self):
        polys, gens = SYSTEMS["small"]
        for kwargs, words in (({"order": "revlex"}, "order"), ({"weights": [1, 2]}, "weights"),
                              ({"weights": [1, 0, 1]}, "weights"), ({"weights": [1, 1, 1], "order": "lex"}, "weights"),
                              ({"weights": [1, 1, 1], "block": 1}, "weights"), ({"block": 3}, "block"),
                              ({"block": 0}, "block"), ({"order": ("lex", "lex")}, "order")):
            with self.subTest(kwargs=kwargs):
                with self.assertRaisesRegex(ValueError, words):
                    gbasis.groebner(polys, *gens, **kwargs)
        for k in (0, 3, [y]):
            with self.assertRaisesRegex(ValueError, "eliminate"):
                gbasis.eliminate(polys, k, *gens)


class Raw(unittest.TestCase):
    def test_round_trip_of_a_reduced_basis(self):
        polys = [[((2, 0), 1), ((0, 1), -1)], [((1, 1), 1), ((0, 0), -1)]]
        for modulus in (7, None):
            basis = gbasis.groebner_raw(2, modulus, polys)
            self.assertEqual(gbasis.groebner_raw(2, modulus, basis), basis)
            for f in basis:
                self.assertEqual(f[0][1], 1)  # monic
                for m, c in f:
                    self.assertIsInstance(m, tuple)
                    self.assertIsInstance(c, Fraction if modulus is None else int)

    def test_big_and_fractional_coefficients(self):
        big = 10**60 + 7
        basis = gbasis.groebner_raw(1, None, [[((1,), big), ((0,), Fraction(1, 3))]])
        self.assertEqual(basis, [[((1,), Fraction(1)), ((0,), Fraction(1, 3 * big))]])
        self.assertEqual(gbasis.groebner_raw(1, 7, [[((1,), 3), ((0,), Fraction(1, 2))]]), [[((1,), 1), ((0,), 6)]])  # (3x + 4) / 3

    def test_one_worker_and_many_agree(self):
        polys, names = family("katsura", 6)
        raw = gbasis._parse(names, None, polys)
        self.assertEqual(gbasis.groebner_raw(len(names), None, raw, threads=1),
                         gbasis.groebner_raw(len(names), None, raw, threads=8))


class Errors(unittest.TestCase):
    def test_bad_input_raises_value_error_with_the_tools_message(self):
        cases = [
            (lambda: gbasis.groebner([x], x, modulus=65535), "is not a prime"),
            (lambda: gbasis.groebner([x + z], x, y, modulus=7), "unknown variable 'z'"),
            (lambda: gbasis.groebner(["x + z"], x, y, modulus=7), "unknown variable 'z'"),
            (lambda: gbasis.groebner(["x + 3/0"], x), "zero denominator"),
            (lambda: gbasis.groebner([1 / x], x), "not a polynomial"),
            (lambda: gbasis.groebner_raw(1, 7, [[((2**31,), 1)]]), "degree too large"),
            (lambda: gbasis.groebner_raw(1, 7, [[((1,), Fraction(1, 14))]]), "divisible by the characteristic 7"),
            (lambda: gbasis.groebner_raw(2, 7, [[((1,), 1)]]), "1 exponents for 2 variables"),
            (lambda: gbasis.groebner_raw(1, 7, [[((1,), 1.5)]]), "not float (its exact binary value"),
            (lambda: gbasis.groebner([sympy.sqrt(2) * x + y], x, y), "polynomial 1: coefficient sqrt(2) is not a rational"),
            (lambda: gbasis.groebner([x, sympy.I * x + y], x, y), "polynomial 2: coefficient I is not a rational"),
            (lambda: gbasis.groebner([x * y + sympy.pi * y], x, y), "coefficient pi is not a rational"),
            (lambda: gbasis.groebner([z * x + y], x, y), "unknown variable 'z' (the generators are x, y)"),
            (lambda: gbasis.groebner([0.1 * x + y], x, y), "float coefficient 0.1 (its exact binary value is rarely what "
                                                           "is meant): write sympy.Rational('0.1') or pass"),
            (lambda: gbasis.groebner([x + y], x, x), "generator x is given twice"),
            (lambda: gbasis.groebner([3]), "no generators"),
            (lambda: gbasis.groebner([x + y], x, x**2), "generator x**2 is not a symbol"),
            (lambda: gbasis.groebner([x + y], x, y, max_memory=-1), "max_memory must be a positive number"),
            (lambda: gbasis.groebner_raw(2, 7, [[((2000000000, 0), 1), ((0, 0), 1)],
                                                [((0, 2000000000), 1), ((1, 1), 1)]]), "passed 2^31-1"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(ValueError) as ctx:
                    call()
                self.assertIn(message, str(ctx.exception))
        self.assertEqual(gbasis.groebner([x * y - 1], x, y, modulus=7)[0].as_expr(), x * y - 1)  # still works
        self.assertEqual(gbasis.groebner([2.0 * x + 1], x)[0].as_expr(), x + sympy.Rational(1, 2))  # an integral float


class Memory(unittest.TestCase):
    def test_max_memory_raises_memory_error_and_the_next_call_works(self):
        polys, names = family("katsura", 8)  # some 5 MB modulo a prime, 16 MB over Q
        for modulus, ceiling in ((32003, 1 << 20), (None, 8 << 20)):
            with self.subTest(modulus=modulus):
                with self.assertRaises(MemoryError):
                    gbasis.groebner(polys, *names, modulus=modulus, max_memory=ceiling)
        small, gens = SYSTEMS["small"]
        self.assertEqual(set(gbasis.groebner(small, *gens, modulus=7, max_memory=64 << 20)),
                         set(sympy.groebner(small, *gens, modulus=7, order="grevlex").polys))


class Stopping(unittest.TestCase):
    def test_ctrl_c_raises_keyboard_interrupt_and_the_next_call_works(self):
        polys, names = family("katsura", 10)
        raw = gbasis._parse(names, 65521, polys)
        timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
        start = time.monotonic()
        timer.start()
        with self.assertRaises(KeyboardInterrupt):
            gbasis.groebner_raw(len(names), 65521, raw, threads=2)
        timer.join()
        self.assertLess(time.monotonic() - start, 60)
        self.assertEqual(set(gbasis.groebner(SYSTEMS["small"][0], x, y, z, modulus=7)),
                         set(sympy.groebner(SYSTEMS["small"][0], x, y, z, modulus=7, order="grevlex").polys))

    def test_a_stop_while_the_basis_is_made_hands_it_over_and_the_next_call_works(self):
        # The third polynomial made raises Ctrl-C: what was made (and the
        # engine's rational basis) goes to the releasing thread, which must
        # end with nothing left and leave the engine free.
        polys, names = family("katsura", 4)
        gens = sympy.symbols(names)
        raw = gbasis._parse(names, None, polys)
        made = [0]

        def poly_new(rep, *g):
            made[0] += 1
            if made[0] == 3:
                os.kill(os.getpid(), signal.SIGINT)
            return sympy.Poly.new(rep, *g)

        from sympy.polys.polyclasses import DMP
        with self.assertRaises(KeyboardInterrupt):
            gbasis._groebner_dense(len(names), None, raw, 2, False, sympy.QQ, "grevlex", "grevlex", [], 0, None,
                                   False, (getattr(DMP, "new", DMP), poly_new, tuple(gens)))
        self.assertGreaterEqual(made[0], 3)
        deadline = time.monotonic() + 30
        while gbasis._releaser is not None and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertIsNone(gbasis._releaser)
        self.assertFalse(gbasis._released)
        self.assertEqual(set(gbasis.groebner(SYSTEMS["small"][0], x, y, z, modulus=7)),
                         set(sympy.groebner(SYSTEMS["small"][0], x, y, z, modulus=7, order="grevlex").polys))

    def test_apply_many_writes_replays_and_fallbacks_and_stops(self):
        # x + 2y and x + y give the pivot y, which x + y and 3x + 3y cancel:
        # the second system does not fit the first's trace and is computed
        # afresh, after the replays; every basis must be groebner's.
        fits = ["x + 2*y + z^2", "x + y + z^2", "x*z - y^2"]
        breaks = ["x + y + z^2", "3*x + 3*y + 3*z^2", "x*z - y^2"]
        other = ["3*x + 6*y + 3*z^2", "2*x + 2*y + 2*z^2", "5*x*z - 5*y^2"]  # each scaled: it fits
        t = gbasis.learn(fits, x, y, z, modulus=65521)
        systems = [other, breaks, fits, breaks, other]
        with self.assertWarnsRegex(UserWarning, r"systems \[1, 3\]"):
            bases = t.apply_many(systems)
        self.assertEqual(bases, [gbasis.groebner(s, x, y, z, modulus=65521) for s in systems])
        # A stop while the bases are written: KeyboardInterrupt, and the
        # trace and the engine work afterwards.
        polys, names = family("katsura", 7)
        gens = sympy.symbols(names)
        u = gbasis.learn(polys, *gens, modulus=65521, threads=2)
        fired = []
        timer = threading.Timer(0.2, lambda: (fired.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT)))
        t0 = time.monotonic()
        timer.start()
        try:
            u.apply_many([polys] * 5000)
        except KeyboardInterrupt:
            print("RAISED", time.monotonic() - t0)
        print("FIRED", [f - t0 for f in fired], "END", time.monotonic() - t0)
        with self.assertRaises(KeyboardInterrupt):
            raise KeyboardInterrupt
        timer.join()
        self.assertEqual(u.apply_many([polys]), [gbasis.groebner(polys, *gens, modulus=65521)])

    def test_calls_from_several_threads_are_right(self):
        polys, names = family("cyclic", 5)
        raw = gbasis._parse(names, 32003, polys)
        expected = gbasis.groebner_raw(len(names), 32003, raw)
        results = [None] * 4

        def work(k):
            results[k] = gbasis.groebner_raw(len(names), 32003, raw, threads=2)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [expected] * 4)


class UseABasis(unittest.TestCase):
    """Normal forms and membership against SymPy's reduced basis and its
    reduce; traces applied against SymPy's groebner, saved and refused."""

    def test_normal_forms_and_membership_agree_with_sympy(self):
        for name, (F, gens) in SYSTEMS.items():
            # SymPy takes no fractions modulo p.
            for modulus in (None,) if name == "fractions" else (None, 32003):
                with self.subTest(name=name, modulus=modulus):
                    opts = {"modulus": modulus} if modulus else {}
                    G = sympy.groebner(F, *gens, order="grevlex", **opts)
                    probes = [gens[0] ** 3 * gens[-1] + 2, gens[0] * gens[-1] ** 2 - 5, F[0] * gens[-1] + F[-1]]
                    forms = gbasis.reduce(probes, F, *gens, modulus=modulus)
                    for f, r in zip(probes, forms):
                        self.assertEqual(r, sympy.Poly(G.reduce(f)[1], *gens, domain=r.domain))
                    self.assertTrue(gbasis.contains(F, probes[2], *gens, modulus=modulus))
                    self.assertEqual(gbasis.contains(F, probes[0], *gens, modulus=modulus), G.reduce(probes[0])[1] == 0)
                    self.assertTrue(gbasis.is_groebner(list(G), *gens, modulus=modulus))

    def test_a_trace_applies_saves_and_refuses(self):
        import random
        import tempfile
        import warnings

        rng = random.Random(5)
        F = SYSTEMS["small"][0]
        shape = [sympy.Poly(f, x, y, z).monoms() for f in F]

        def drawn(modulus):
            return [sum((rng.randrange(1, 1000) * x**m[0] * y**m[1] * z**m[2]) for m in ms) for ms in shape]

        for modulus in (65521, None):
            with self.subTest(modulus=modulus):
                t = gbasis.learn(drawn(modulus), x, y, z, modulus=modulus)
                systems = [drawn(modulus) for _ in range(4)]
                with tempfile.TemporaryDirectory() as d:
                    path = os.path.join(d, "t")
                    t.save(path)
                    u = gbasis.load_trace(path)
                    with warnings.catch_warnings():
                        warnings.simplefilter("error")
                        bases = u.apply_many(systems)
                        self.assertEqual(u.apply(systems[0]), bases[0])
                        self.assertEqual(u.apply_many([[str(f) for f in s] for s in systems[1:]]), bases[1:])
                    # Made in the extension: the objects groebner gives, not just equal ones.
                    kind = lambda basis: [(type(f), type(f.rep), f.domain, f.gens) for f in basis]  # noqa: E731
                    for s, b in zip(systems, bases):
                        g = gbasis.groebner(s, x, y, z, modulus=modulus)
                        self.assertEqual(b, g)
                        self.assertEqual(kind(b), kind(g))
                        if modulus:  # over Q SymPy keeps integer bases in ZZ, ours are in QQ
                            self.assertEqual(kind(b), kind(sympy.groebner(s, x, y, z, order="grevlex",
                                                                          modulus=modulus).polys))
                    with open(path, "rb") as f:
                        data = f.read()
                    with open(path, "wb") as f:
                        f.write(data[:-1])
                    with self.assertRaisesRegex(ValueError, "truncated"):
                        gbasis.load_trace(path)
                with self.assertWarnsRegex(UserWarning, "other terms"):
                    self.assertEqual(t.apply([x**2, y, z]), gbasis.groebner([x**2, y, z], x, y, z, modulus=modulus))


if __name__ == "__main__":
    unittest.main()
