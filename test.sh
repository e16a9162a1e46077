#!/usr/bin/env bash
# Builds Quillon and runs the whole test suite (the Python module's pytest suite included, when it is built).
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
# The listing is read whole: grep -q would stop early and fail the pipe under pipefail.
if ! ctest --test-dir build -N | grep -c "python_test_" >/dev/null; then
  echo "note: the Python module's tests did not run (they need pybind11-dev, python3-dev," \
       "python3-numpy and python3-pytest)" >&2
fi
