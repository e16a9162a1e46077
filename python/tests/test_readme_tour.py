"""The README's Python tour, run as written on the tree its command-line tour builds:
each figure a comment quotes (ids found, I/O) is what the module answers."""
import os
import re
import subprocess

from conftest import PROGRAM, SOURCE_DIR


def block(text, heading, language):
    """The first ```language block after the line that starts with heading."""
    after = text[text.index(heading):]
    start = after.index("```" + language + "\n") + len(language) + 4
    return after[start:after.index("```", start)].splitlines()


def test_the_python_tour_answers_what_it_says(tmp_path, monkeypatch):
    readme = (SOURCE_DIR / "README.md").read_text()
    monkeypatch.chdir(tmp_path)
    for line in block(readme, "## A tour", "sh"):
        if not line.startswith("q="):
            subprocess.run(line, shell=True, check=True, capture_output=True,
                           env=dict(os.environ, q=PROGRAM), executable="/bin/bash")

    names, checked = {}, 0
    for line in block(readme, "And in Python", "python"):
        code, _, comment = line.partition("  # ")
        exec(code, names)
        if m := re.search(r"(\d+) ids", comment):
            assert len(names["ids"]) == int(m[1]), line
            checked += 1
        if m := re.search(r"(\d+) I/O", comment):
            assert names["io"] == int(m[1]), line
            checked += 1
    assert checked, "the Python tour quotes no figure this test can check"
