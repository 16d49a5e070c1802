"""The Gbasis package in the real Macaulay2: its TEST sections by
check "Gbasis" (gbasisGB against gb in several orders and characteristics),
the errors for the rings the tool does not compute in, and no temporary
file left behind.

Usage: test_macaulay2.py TOOL PACKAGEDIR.  Exits 77 (skipped) without M2."""
import subprocess

from support import main

SCRIPT = r"""
needsPackage("Gbasis", FileName => "PACKAGE")
check "Gbasis"; print "ok check"
R = ZZ/32003[x_1..x_3]; print("ok indexed variables " | toString(gbasisGB ideal(x_1^2 - x_2, x_2*x_3 - 1) == gens gb ideal(x_1^2 - x_2, x_2*x_3 - 1)))
print "done"
print "error tests"
gbasisGB ideal (ZZ[x])_0
gbasisGB ideal ((ZZ/7)[x, MonomialOrder => RevLex, Global => false])_0
gbasisGB ideal ((ZZ/7)[x,y,z, MonomialOrder => {Weights => {1,2,3}, GRevLex}])_0
gbasisGB ideal ((ZZ/7)[x,y,z, MonomialOrder => {Lex => 1, Lex => 1, Lex => 1}])_0
gbasisGB ideal (((ZZ/7)[x,y])/ideal(x^2))_0
gbasisGB ideal ((GF 9)[x])_0
gbasisGB ideal ((QQ[t])[x])_0
gbasisGB(ideal ((ZZ/7)[x])_0, Threads => 0)
"""

# Run with GBASIS naming a missing program, then one that fails.
TOOL_ERROR = r"""
needsPackage("Gbasis", FileName => "PACKAGE")
gbasisGB ideal ((ZZ/7)[x])_0
print "errors done"
"""

ERRORS = [
    "gbasisGB: the coefficients ZZ are not supported",
    "gbasisGB: the monomial order",
    "gbasisGB: the order {Weights => w, GRevLex} compares the degree after the weights",
    "gbasisGB: products of more than two blocks are not supported",
    "is not supported; it must be a polynomial ring (no quotient ring)",
    "gbasisGB: the coefficients GF 9 are not supported",
    "gbasisGB: the coefficients QQ[t] are not supported",
    "gbasisGB: Threads must be an integer from 1 to 64",
    "gbasisGB: the gbasis tool was not found",
    "gbasisGB: the tool stopped with status 1",
]


def run(m2, tool, package_dir, env, tmp):
    package = package_dir + "/Gbasis.m2"
    out = ""
    for script, program in ((SCRIPT, tool), (TOOL_ERROR, "/nonexistent/gbasis"), (TOOL_ERROR, "false")):
        done = subprocess.run([m2, "-q", "--no-readline", "--silent"], input=script.replace("PACKAGE", package),
                              env=dict(env, GBASIS=program), cwd=tmp, capture_output=True, text=True, timeout=300)
        out += "\n".join(line for line in (done.stdout + done.stderr).splitlines() if "gbasisGB ideal" not in line)
    return out.replace("ok indexed variables false", "FAIL indexed variables").replace("error: gbasisGB", "gbasisGB")


main("M2", "Macaulay2", ERRORS, run)
