"""cmake --install puts the package under the prefix, where PYTHONPATH finds it."""
import os
import subprocess
import sys

import pytest


@pytest.mark.skipif("QUILLON_BUILD_DIR" not in os.environ, reason="needs the build directory (run through CTest)")
def test_the_installed_module_imports(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.environ["QUILLON_BUILD_DIR"], "--component", "python",
                    "--prefix", str(prefix)], check=True, capture_output=True)
    site = prefix / os.environ["QUILLON_PYTHON_INSTALL_DIR"]
    env = dict(os.environ, PYTHONPATH=str(site))
    done = subprocess.run([sys.executable, "-c", "import quillon; print(quillon.__file__); print(quillon.Tree.create.__doc__)"],
                          env=env, capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    where, doc = done.stdout.split("\n", 1)
    assert where == str(site / "quillon" / "__init__.py") and "Creates a new, empty tree file" in doc
    assert {"__init__.pyi", "py.typed"} <= {p.name for p in (site / "quillon").iterdir()}
