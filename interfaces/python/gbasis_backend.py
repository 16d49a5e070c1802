"""The build backend behind `pip install .`: it runs the project's own CMake
build for the interpreter that pip runs, and packs the Python package and
the command-line tool into a wheel with the standard library alone, so that
`pip install --no-build-isolation .` works offline.

Settings (pip --config-settings KEY=VALUE, or -C KEY=VALUE from pip 23.1 on):
    build-dir=DIR   build in DIR (kept; an existing build folder is
                    reused as it is configured) instead of a temporary one
    jobs=N          parallel build jobs (default: the processors, at most 8)
"""
import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "gbasis"
SUMMARY = "Reduced Groebner bases modulo a prime or over the rationals (F4, parallel)"


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(gbasis VERSION ([0-9.]+)", f.read()).group(1)


def _tag():
    """The wheel's tag for this interpreter and machine."""
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{impl}-{impl}-{platform}"


def _dist_info():
    return f"{NAME}-{_version()}.dist-info"


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\nSummary: {SUMMARY}\n"
            "License: see the project's files\nRequires-Python: >=3.8\n")


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: {NAME}_backend\nRoot-Is-Purelib: false\nTag: {_tag()}\n"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    with open(os.path.join(info, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_file())
    return _dist_info()


def _setting(config_settings, key, default=None):
    value = (config_settings or {}).get(key, default)
    return value[-1] if isinstance(value, list) else value


def _build(build_dir, jobs):
    """Configures (unless build_dir already is a build folder) and builds the
    module and the tool."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DGBASIS_TESTS=OFF",
                        f"-DGBASIS_PYTHON={sys.executable}"], check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs), "--target", "gbasis_python", "gbasis_cli"],
                   check=True, stdout=sys.stderr)


def _files(build_dir):
    """The wheel's files in a build folder: (path, name in the wheel)."""
    package = os.path.join(build_dir, "python", NAME)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    module = os.path.join(package, "_gbasis" + suffix)
    if not os.path.exists(module):
        raise RuntimeError(f"the build made no {module}: was {build_dir} configured for another Python?")
    return [(os.path.join(package, "__init__.py"), f"{NAME}/__init__.py"),
            (module, f"{NAME}/_gbasis{suffix}"),
            (os.path.join(build_dir, "cli", "gbasis"), f"{NAME}-{_version()}.data/scripts/gbasis")]


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [arcname, f"sha256={digest}", str(len(data))]


def _pack(wheel_path, files):
    info = _dist_info()
    entries = []
    for path, arcname in files:
        with open(path, "rb") as f:
            entries.append((arcname, f.read(), os.stat(path).st_mode))
    entries.append((f"{info}/METADATA", _metadata().encode(), 0o644))
    entries.append((f"{info}/WHEEL", _wheel_file().encode(), 0o644))
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    with zipfile.ZipFile(wheel_path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for arcname, data, mode in entries:
            item = zipfile.ZipInfo(arcname, date_time=(1980, 1, 1, 0, 0, 0))
            item.external_attr = (0o100000 | (mode & 0o777)) << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(item, data)
            writer.writerow(_record_line(arcname, data))
        writer.writerow([f"{info}/RECORD", "", ""])
        wheel.writestr(zipfile.ZipInfo(f"{info}/RECORD", date_time=(1980, 1, 1, 0, 0, 0)), record.getvalue())


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    jobs = int(_setting(config_settings, "jobs", min(os.cpu_count() or 1, 8)))
    build_dir = _setting(config_settings, "build-dir")
    wheel_name = f"{NAME}-{_version()}-{_tag()}.whl"
    if build_dir:
        _build(os.path.abspath(build_dir), jobs)
        _pack(os.path.join(wheel_directory, wheel_name), _files(os.path.abspath(build_dir)))
    else:
        with tempfile.TemporaryDirectory(prefix="gbasis-wheel-") as tmp:
            _build(tmp, jobs)
            _pack(os.path.join(wheel_directory, wheel_name), _files(tmp))
    return wheel_name
