"""Every call checks its boxes, points and k as the program checks its input, and takes
numbers of any real dtype and memory layout without misreading them."""
import numpy as np
import pytest

import quillon

BOXES = np.array([[0, 0, 1, 1], [5, 5, 6, 6], [2, 8, 3, 9], [9, 1, 9, 1]], dtype=np.float32)  # minx, miny, maxx, maxy


@pytest.fixture
def tree():
    with quillon.Tree.memory(2, block_length=256) as t:
        t.insert_many(np.arange(1, 5), BOXES)
        yield t


NAN = float("nan")
INVERTED = [5000, 4000, 4900, 4100]  # minx above maxx
# A call with one box, one point, several boxes or several points given as x.
BOX_CALLS = {
    "range": lambda t, x: t.range(x),
    "intersection": lambda t, x: t.intersection(x),
    "count": lambda t, x: t.count(x),
    "delete": lambda t, x: t.delete(1, x),
    "insert": lambda t, x: t.insert(9, x),
    "nearest_moving": lambda t, x: t.nearest_moving(x, 2),
}
BOXES_CALLS = {
    "range_many": lambda t, x: t.range_many(x),
    "query": lambda t, x: t.query(x),
    "insert_many": lambda t, x: t.insert_many(np.arange(10, 10 + len(x)), x),
    "influence": lambda t, x: t.influence([0, 0], [1, 1], x),
}
POINT_CALLS = {
    "knn": lambda t, x: t.knn(x, 2),
    "browse": lambda t, x: t.browse(x),
}
POINTS_CALLS = {"knn_many": lambda t, x: t.knn_many(x, 2)}
K_CALLS = {
    "knn": lambda t, k: t.knn([0, 0], k),
    "knn_many": lambda t, k: t.knn_many([[0, 0]], k),
    "nearest": lambda t, k: t.nearest([0, 0], k),
    "nearest of a box": lambda t, k: t.nearest([0, 0, 1, 1], k),
    "query_nearest": lambda t, k: t.query_nearest([[0, 0]], k),
    "nearest_moving": lambda t, k: t.nearest_moving([0, 0, 1, 1], k),
    "influence": lambda t, k: t.influence([0, 0], [1, 1], k),
}
K_NAME = {"influence": "members"}

CASES = []
for call, f in BOX_CALLS.items():
    CASES += [
        (call, "inverted box", f, INVERTED, r"^box: low exceeds high in dimension 0 \(5000 > 4900\)$"),
        (call, "nan", f, [NAN, 0, 1, 1], r"^box\[0\] is nan, not a finite number$"),
        (call, "infinity", f, [0, 0, 1, float("inf")], r"^box\[3\] is inf, not a finite number$"),
        (call, "beyond float32", f, [0, 0, 1, 1e39], r"^box\[3\] = 1e\+39 lies beyond the float32 range$"),
        (call, "wrong length", f, [0, 0, 1],
         r"^box must hold 4 numbers \(minx, miny, maxx, maxy\), not shape \(3,\)$"),
        (call, "two rows", f, [[0, 0, 1, 1]] * 2, r"^box must hold 4 numbers .*not shape \(2, 4\)$"),
        (call, "complex dtype", f, np.zeros(4, complex), r"^box must be real numbers, not complex128$"),
        (call, "bool dtype", f, np.zeros(4, bool), r"^box must be real numbers, not bool$"),
        (call, "text", f, "0 0 1 1", r"^box must be real numbers, not <U7$"),
        (call, "objects", f, [0, None, 1, 1], r"^box must be real numbers, not object$"),
    ]
for call, f in BOXES_CALLS.items():
    name = "members" if call == "influence" else "boxes"
    CASES += [
        (call, "inverted box", f, [[0, 0, 1, 1], INVERTED],
         r"^%s\[1\]: low exceeds high in dimension 0 \(5000 > 4900\)" % name),
        (call, "nan", f, [[0, 0, 1, 1], [0, 0, NAN, 1]], r"^%s\[1, 2\] is nan, not a finite number" % name),
        (call, "wrong width", f, np.zeros((2, 3)),
         r"^%s must be an n x 4 array of boxes \(minx, miny, maxx, maxy\), not shape \(2, 3\)" % name),
        (call, "complex dtype", f, np.zeros((2, 4), complex), r"^%s must be real numbers, not complex128" % name),
    ]
for call, f in POINT_CALLS.items():
    CASES += [
        (call, "nan", f, [0, NAN], r"^point\[1\] is nan, not a finite number$"),
        (call, "wrong length", f, [0, 0, 1], r"^point must hold 2 numbers, not shape \(3,\)$"),
        (call, "complex dtype", f, np.zeros(2, complex), r"^point must be real numbers, not complex128$"),
    ]
for call, f in POINTS_CALLS.items():
    CASES += [
        (call, "nan", f, [[0, 0], [NAN, 0]], r"^points\[1, 0\] is nan, not a finite number$"),
        (call, "wrong width", f, np.zeros((2, 3)), r"^points must be an n x 2 array, not shape \(2, 3\)$"),
    ]
for call, geometry in (("nearest", "geometry"), ("query_nearest", "geometries")):
    f = (lambda t, x: t.nearest(x)) if call == "nearest" else (lambda t, x: t.query_nearest([x]))
    where = "" if call == "nearest" else r"\[0\]"
    CASES += [
        (call, "inverted box", f, INVERTED, r"^%s%s: low exceeds high in dimension 0" % (geometry, where)),
        (call, "nan point", f, [NAN, 0], r"^%s\[%s0\] is nan, not a finite number$" % (geometry, "0, " * bool(where))),
        (call, "neither point nor box", f, [0, 0, 1],
         r"^%s must be (a point of 2 numbers or a box of 4|an n x 2 array of points or an n x 4 array of boxes) "
         r"\(minx, miny, maxx, maxy\), not shape \(%s3,?\)$" % (geometry, "1, " * bool(where))),
    ]
for call, f in K_CALLS.items():
    k = K_NAME.get(call, "k")
    CASES += [
        (call, "k = 0", f, 0, r"^%s = 0: a nearest-neighbour search needs at least 1$" % k),
        (call, "negative k", f, -3, r"^%s = -3: a nearest-neighbour search needs at least 1$" % k),
        (call, "k too large", f, 10**6 + 1, r"^%s = 1000001 is beyond the largest a search takes \(1000000\)$" % k),
        (call, "k beyond 64 bits", f, 2**70, r"^%s = %d is beyond the largest a search takes" % (k, 2**70)),
    ]
for call in ("knn", "nearest", "query_nearest", "nearest_moving"):
    CASES += [(call, "k not an integer", K_CALLS[call], 2.5, r"^k must be an integer, not float$"),
              (call, "k a bool", K_CALLS[call], True, r"^k must be an integer, not bool$")]


@pytest.mark.parametrize("call,fault,f,value,message", CASES, ids=["%s: %s" % (c[0], c[1]) for c in CASES])
def test_a_bad_argument_is_refused_by_name_and_changes_nothing(tree, call, fault, f, value, message):
    before = tree.intersection([-1e9, -1e9, 1e9, 1e9]).tolist()
    with pytest.raises(quillon.ArgumentError, match=message) as caught:
        f(tree, value)
    assert isinstance(caught.value, ValueError) and caught.value.kind == "bad_argument"
    assert tree.intersection([-1e9, -1e9, 1e9, 1e9]).tolist() == before
    assert tree.check() == []


def layouts(values):
    """The same numbers as every real dtype and memory layout a caller may hand over."""
    a = np.asarray(values, dtype=np.float64)
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],))
    wide[..., ::2] = a
    yield "list", a.tolist()
    yield "tuple", tuple(map(tuple, a)) if a.ndim == 2 else tuple(a)
    for dtype in (np.float16, np.float32, np.float64, np.longdouble, ">f8", np.int32, np.uint16, np.int64):
        yield str(np.dtype(dtype)), a.astype(dtype)
    yield "strided view", wide[..., ::2]
    yield "reversed view", a[..., ::-1][..., ::-1]
    if a.ndim == 2:
        yield "Fortran order", np.asfortranarray(a)
        yield "transposed view", np.ascontiguousarray(a.T).T


@pytest.mark.parametrize("call,values", [
    ("intersection", [0, 0, 5, 5]), ("count", [0, 0, 5, 5]), ("knn", [4, 4]), ("nearest", [2, 2, 3, 3]),
    ("query", [[0, 0, 5, 5], [2, 2, 9, 9]]), ("query_nearest", [[4, 4], [9, 9]]),
    ("knn_many", [[4, 4], [9, 9]]), ("range_many", [[0, 0, 5, 5], [2, 2, 9, 9]])])
def test_any_real_dtype_and_layout_reads_the_same(tree, call, values):
    run = {"intersection": lambda x: tree.intersection(x).tolist(), "count": lambda x: tree.count(x),
           "knn": lambda x: tree.knn(x, 3)[0].tolist(), "nearest": lambda x: tree.nearest(x, 2).tolist(),
           "query": lambda x: tree.query(x).tolist(), "query_nearest": lambda x: tree.query_nearest(x, 2).tolist(),
           "knn_many": lambda x: tree.knn_many(x, 2)[0].tolist(),
           "range_many": lambda x: [i.tolist() for i in tree.range_many(x)[0]]}[call]
    expected = run(np.asarray(values, dtype=np.float32))
    assert expected not in ([], 0, [[], []])
    for layout, value in layouts(values):
        assert run(value) == expected, layout


def test_wide_floats_round_to_the_nearest_float32(tree):
    # 1 + 2**-30 is 1 in float32: the box at x = 1 is met, as the program would read it.
    assert tree.intersection(np.array([1 + 2**-30, 0, 2, 0.5])).tolist() == [1]
