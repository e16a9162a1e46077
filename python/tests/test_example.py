"""The examples run as a user would run them; the cache sweep writes its table."""
import csv
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR


def test_the_cache_sweep_example(tmp_path):
    script = SOURCE_DIR / "examples" / "python" / "cache_sweep.py"
    done = subprocess.run([sys.executable, str(script), "--objects", "3000", "--queries", "30", "--no-plot",
                           "--out", str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "io_vs_cache.csv") as f:
        rows = list(csv.DictReader(f))
    assert [int(r["cache_blocks"]) for r in rows] == [0, 10, 50, 250, 1000]
    # Without a cache every node read counts; a cache the size of the tree saves reads.
    for column in ("range_io_per_query", "knn_io_per_query"):
        assert float(rows[0][column]) > float(rows[-1][column]) > 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["io_vs_cache.csv"]


@pytest.mark.parametrize("script,args,needs", [
    ("rtree_idioms.py", [], None),
    ("geopandas_bounds.py", [], "shapely"),
    ("numpy_batches.py", ["--objects", "20000"], None),
])
def test_the_idiom_examples_run(script, args, needs):
    if needs:
        pytest.importorskip(needs)
    done = subprocess.run([sys.executable, str(SOURCE_DIR / "examples" / "python" / script), *args],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout and not done.stderr
