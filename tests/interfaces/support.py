"""What the front ends' tests share: finding the system, a private
temporary directory, and the verdict on a run's output."""
import os
import shutil
import sys
import tempfile


def run_checks(out, errors, left_over):
    """Checks the 'ok'/'FAIL' lines of a run, that the errors appear in
    order after the line 'error tests', and that no temporary file is left."""
    failures = [line for line in out.splitlines() if line.startswith("FAIL") or "error occurred" in line]
    oks = [line for line in out.splitlines() if line.startswith("ok ")]
    if "done" not in out.splitlines() or not oks:
        failures.append("the comparisons did not run to their end")
    place = out.find("error tests")
    for message in errors:
        at = out.find(message, place)
        if place < 0 or at < 0:
            failures.append("missing error: " + message)
        else:
            place = at
    if "errors done" not in out:
        failures.append("the error tests did not run to their end")
    if left_over:
        failures.append("left in the temporary directory: " + ", ".join(left_over))
    if failures:
        print(out)
        print("\n".join(failures))
        return 1
    print(f"{len(oks)} comparisons and {len(errors)} errors as expected")
    return 0


def main(program, name, errors, run):
    """The test of one system's front end: run(program's path, the tool, the
    front end's folder, an environment whose TMPDIR is a private folder) is
    the system's output; exits 77 (skipped) when the program is missing."""
    path = shutil.which(program)
    if path is None:
        print(f"{name} is not installed: skipped")
        sys.exit(77)
    tool, folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        out = run(path, tool, folder, dict(os.environ, GBASIS=tool, TMPDIR=tmp), tmp)
        sys.exit(run_checks(out, errors, os.listdir(tmp)))
