"""docs/python.md is what tools/python_docs.py makes of the docstrings."""
import importlib.util

from conftest import SOURCE_DIR


def test_the_python_reference_is_current():
    found = importlib.util.spec_from_file_location("python_docs", SOURCE_DIR / "tools" / "python_docs.py")
    generator = importlib.util.module_from_spec(found)
    found.loader.exec_module(generator)
    page = (SOURCE_DIR / "docs" / "python.md").read_text()
    assert page == generator.page(), (
        "docs/python.md is out of date: PYTHONPATH=build/python python3 tools/python_docs.py > docs/python.md")
