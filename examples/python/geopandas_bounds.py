#!/usr/bin/env python3
"""Shapely geometries and GeoPandas frames go in by their bounds, which are already in
the order quillon's trees take by default (minx, miny, maxx, maxy). The index answers
with candidates; the exact test is shapely's. Needs python3-shapely (and
python3-geopandas for the frame; without it the frame part is skipped).

    PYTHONPATH=build/python python3 examples/python/geopandas_bounds.py
"""
import numpy as np
from shapely.geometry import LineString, Point

import quillon

rng = np.random.default_rng(1)
parcels = [Point(x, y).buffer(r) for (x, y), r in zip(rng.uniform(0, 1000, (500, 2)), rng.uniform(2, 15, 500))]
bounds = np.array([p.bounds for p in parcels])

with quillon.Tree.memory(2) as tree:
    tree.insert_many(np.arange(len(parcels)), bounds)
    road = LineString([(0, 0), (1000, 800)])
    candidates = tree.intersection(road.bounds)  # boxes meeting the road's box
    hits = [i for i in candidates if parcels[i].intersects(road)]
    print("%d candidates, %d parcels on the road" % (len(candidates), len(hits)))
    well = Point(500, 500)
    print("nearest parcels to the well:", tree.nearest(well.coords[0], 3).tolist())

    try:
        import geopandas
    except ImportError:
        print("geopandas is not installed: the frame part is skipped")
    else:
        frame = geopandas.GeoDataFrame({"parcel": np.arange(len(parcels))}, geometry=parcels)
        wells = geopandas.GeoDataFrame(geometry=[Point(xy) for xy in rng.uniform(0, 1000, (5, 2))])
        with quillon.Tree.memory(2) as framed:
            framed.insert_many(frame.index.to_numpy(), frame.bounds.to_numpy())
            # STRtree's query: (2, m) pairs of (row of the query frame, id in the tree).
            zones = wells.buffer(40)
            pairs = framed.query(zones.bounds.to_numpy())
            exact = [(w, p) for w, p in pairs.T if zones.iloc[w].intersects(frame.geometry.iloc[p])]
            print("%d (well, parcel) pairs within 40 of each other by box, %d exactly" % (pairs.shape[1], len(exact)))
