#!/usr/bin/env python3
"""Rtree's idioms in quillon: insert, intersection, count, nearest, delete, bounds, on
a tree in memory and then on a stored one that other processes can read.

    PYTHONPATH=build/python python3 examples/python/rtree_idioms.py
"""
import os
import tempfile

import quillon

# Rtree: idx = rtree.index.Index(); idx.insert(id, (minx, miny, maxx, maxy))
tree = quillon.Tree.memory(2)
tree.insert(1, (0, 0, 10, 10))
tree.insert(2, (20, 20, 30, 25))
tree.insert(3, (5, 40, 6, 41))
print("intersection:", tree.intersection((8, 8, 22, 22)).tolist())  # [1, 2]: an array, not a generator
print("count:", tree.count((8, 8, 22, 22)))
print("nearest to a point:", tree.nearest((15, 30), 2).tolist())  # ids, nearest first
ids, distances = tree.nearest((0, 30, 4, 45), 1, return_distance=True)  # to a box: the gap between boxes
print("nearest to a box:", ids.tolist(), "at", distances.tolist())
print("bounds:", tree.bounds.tolist())
tree.delete(3, (5, 40, 6, 41))
print("after deleting 3:", len(tree), "objects, bounds", tree.bounds.tolist())
ids, io = tree.intersection((8, 8, 22, 22), with_io=True)
print("with its I/O:", ids.tolist(), io, "node reads that missed the cache")
tree.close()

# A stored tree: the same calls, plus durability and sharing.
folder = tempfile.mkdtemp()
path = os.path.join(folder, "boxes.tree")
with quillon.Tree.create(path, dim=2) as stored:  # closing commits
    stored.insert(7, (1, 1, 2, 2))
with quillon.Tree.open(path) as reader:  # read-only: any number of processes at once
    print("stored:", reader.intersection((0, 0, 5, 5)).tolist())
os.remove(path)
os.rmdir(folder)
