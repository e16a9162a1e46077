#!/usr/bin/env python3
"""Insertions from Python against the program: the program's build of a data file, and
the same records inserted from NumPy arrays with Tree.insert_many (and read from the
same file with Tree.build), each into a new tree behind the default 250-block cache.
Prints the best of several runs of each and the ratios; the three tree files must be
byte-identical.

    PYTHONPATH=build/python python3 bench/python_insert.py [--objects N] [--runs R]
                                                           [--program build/quillon]
"""
import argparse
import os
import subprocess
import tempfile
import time

import numpy as np

import quillon


def best_of(runs, make):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        make()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--objects", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--program", default=os.path.join(here, "..", "build", "quillon"))
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quillon-bench-")
    data = os.path.join(work, "data.txt")
    subprocess.run([args.program, "generate", "data", "--dist", "uniform", "--count", str(args.objects),
                    "-o", data], check=True)
    records = np.loadtxt(data, dtype=np.float64, ndmin=2)
    ids = records[:, 0].astype(np.int64)
    boxes = records[:, 1:].astype(np.float32)  # every value reads back exactly as the program reads it

    def fresh(name):
        path = os.path.join(work, name)
        if os.path.exists(path):
            os.remove(path)
        return path

    def program_build():
        subprocess.run([args.program, "build", data, fresh("program.tree")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def python_insert_many():
        with quillon.Tree.create(fresh("many.tree"), 2, interleaved=False) as tree:
            tree.insert_many(ids, boxes)

    def python_build():
        with quillon.Tree.create(fresh("file.tree"), 2, interleaved=False) as tree:
            tree.build(data)

    # The library's own lines (version, statistics) go to standard output: keep them out
    # of the table by pointing file descriptor 1 elsewhere while the trees are made.
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        program = best_of(args.runs, program_build)
        many = best_of(args.runs, python_insert_many)
        from_file = best_of(args.runs, python_build)
    finally:
        os.dup2(saved, 1)
        os.close(null)
        os.close(saved)

    reference = open(os.path.join(work, "program.tree"), "rb").read()
    for name in ("many.tree", "file.tree"):
        if open(os.path.join(work, name), "rb").read() != reference:
            raise SystemExit("%s differs from the program's tree" % name)
    for name in ("program.tree", "many.tree", "file.tree", "data.txt"):
        os.remove(os.path.join(work, name))
    os.rmdir(work)

    print("%d insertions, best of %d runs, 2-d uniform rectangles, 1024-byte blocks, 250-block cache"
          % (args.objects, args.runs))
    print("  program build (text file)       %7.3f s" % program)
    print("  Tree.insert_many (NumPy arrays)  %7.3f s   %.3f x the program" % (many, many / program))
    print("  Tree.build (the same text file)  %7.3f s   %.3f x the program" % (from_file, from_file / program))
    print("  the three tree files are identical")


if __name__ == "__main__":
    main()
