"""The wheel that `pip install .` builds, packed from this build folder's
module and tool: every file listed in RECORD with its true hash and size,
and, installed by pip (when this Python has it), a package that imports and
computes, and the tool beside it.

Usage: test_wheel.py BUILD_DIR."""
import base64
import csv
import hashlib
import io
import os
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "interfaces", "python"))
import gbasis_backend  # noqa: E402


def main():
    build_dir = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        name = f"gbasis-{gbasis_backend._version()}-{gbasis_backend._tag()}.whl"
        wheel_path = os.path.join(tmp, name)
        gbasis_backend._pack(wheel_path, gbasis_backend._files(build_dir))
        with zipfile.ZipFile(wheel_path) as wheel:
            info = gbasis_backend._dist_info()
            rows = list(csv.reader(io.StringIO(wheel.read(f"{info}/RECORD").decode())))
            listed = {row[0] for row in rows}
            if listed != set(wheel.namelist()):
                failures.append(f"RECORD lists {sorted(listed)}, the wheel holds {sorted(wheel.namelist())}")
            for path, digest, size in rows:
                if path.endswith("RECORD"):
                    continue
                data = wheel.read(path)
                true = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                if digest != true or int(size) != len(data):
                    failures.append(f"{path}: RECORD says {digest} {size}, the file is {true} {len(data)}")
            tool = wheel.getinfo(f"gbasis-{gbasis_backend._version()}.data/scripts/gbasis")
            if not (tool.external_attr >> 16) & 0o100:
                failures.append("the tool is not executable in the wheel")
        if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode == 0:
            target = os.path.join(tmp, "site")
            subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--no-index", "--no-warn-script-location",
                            "--target", target, wheel_path], check=True, env=dict(os.environ, PIP_ROOT_USER_ACTION="ignore"))
            code = ("import gbasis; print(gbasis.groebner_raw(2, 7, [[((2, 0), 1), ((0, 1), 6)], "
                    "[((1, 1), 1), ((0, 0), 6)]]))")
            got = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=target),
                                 capture_output=True, text=True)
            if got.stdout.strip() != "[[((0, 2), 1), ((1, 0), 6)], [((1, 1), 1), ((0, 0), 6)], [((2, 0), 1), ((0, 1), 6)]]":
                failures.append("the installed package computed " + got.stdout + got.stderr)
            run = subprocess.run([os.path.join(target, "bin", "gbasis"), "-q"], input="x, y\n7\nx^2 - y, x*y - 1\n",
                                 capture_output=True, text=True)
            if run.stdout != "y^2+6*x,\nx*y+6,\nx^2+6*y\n":
                failures.append("the installed tool wrote " + run.stdout + run.stderr)
        else:
            print("pip is not available to this Python: the wheel is checked, not installed")
    print("\n".join(failures) if failures else "the wheel is complete and installs")
    return 1 if failures else 0


sys.exit(main())
