"""The package as a user meets it: its stubs describe what it has, and without NumPy
the import says what to install."""
import ast
import subprocess
import sys
from pathlib import Path

import quillon

STUB = Path(quillon.__file__).with_name("__init__.pyi")


def stub_names():
    tree = ast.parse(STUB.read_text())
    top, classes = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            classes[node.name] = {n.name if not isinstance(n, ast.AnnAssign) else n.target.id
                                  for n in node.body if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
    return top, classes


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_the_stubs_name_everything_the_package_has():
    top, classes = stub_names()
    assert set(quillon.__all__) <= top
    for cls in ("Tree", "Browse"):
        assert public(dir(getattr(quillon, cls))) == public(classes[cls]), cls
    assert STUB.with_name("py.typed").exists()


def test_without_numpy_the_import_says_what_to_install():
    done = subprocess.run([sys.executable, "-c", "import sys; sys.modules['numpy'] = None; import quillon"],
                          capture_output=True, text=True)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last == ("ImportError: quillon needs NumPy: install python3-numpy (Debian, Ubuntu) "
                    "or numpy (pip install numpy)")
