#!/usr/bin/env bash
# The Python package installs as Python packages install, offline: pip install . into a
# fresh virtual environment (--system-site-packages, for Debian's NumPy) and a query
# from it, outside the source tree; then python3 -m build --wheel makes a wheel that
# holds the extension, the stubs and py.typed.
#   tools/python_package_check.sh [python3]     (default /usr/bin/python3)
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-/usr/bin/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index . >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log" >&2; echo "pip install . failed" >&2; exit 1; }
(cd "$work" && "$work/venv/bin/python" - <<'PY'
import importlib.metadata, os, sys
import numpy as np
import quillon
assert quillon.__file__.startswith(sys.prefix + os.sep), quillon.__file__
# What pip lists is what the package says it is.
assert importlib.metadata.version("quillon") == quillon.__version__, (
    importlib.metadata.version("quillon"), quillon.__version__)
with quillon.Tree.create("t.tree", dim=2) as tree:
    tree.insert_many(np.arange(1, 4), np.array([[0, 0, 1, 1], [5, 5, 6, 6], [9, 9, 9, 9]], np.float32))
    assert tree.intersection([0, 0, 5, 5]).tolist() == [1, 2]
print("pip install . into a fresh virtual environment: quillon", quillon.__version__, "answers")
PY
)

"$python" -m build --wheel --no-isolation --outdir "$work/dist" . >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; echo "python3 -m build --wheel failed" >&2; exit 1; }
"$python" - "$work"/dist/quillon-*.whl <<'PY'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
for wanted in ("quillon/__init__.py", "quillon/__init__.pyi", "quillon/py.typed"):
    assert wanted in names, (wanted, sorted(names))
assert any(n.startswith("quillon/_core.") and n.endswith(".so") for n in names), sorted(names)
version = open("include/quillon/version.h").read().split('QUILLON_VERSION_STRING "')[1].split('"')[0]
assert sys.argv[1].rsplit("/", 1)[-1].startswith("quillon-%s-" % version), (sys.argv[1], version)
print("python3 -m build --wheel:", sys.argv[1].rsplit("/", 1)[-1])
PY
