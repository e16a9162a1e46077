// Quillon: a disk-resident R*-tree spatial index whose every query is measured in I/O.
//
// This header is the library's front door: an Index opens or creates a tree file
// (Options), stores and removes boxes, packs, and answers window queries, k-nearest
// searches (SearchOptions), distance browsing and influence searches, in transactions,
// with its I/O meter; every failure is a quillon::Error.
#pragma once

#include "quillon/error.h"
#include "quillon/index.h"
#include "quillon/options.h"
#include "quillon/version.h"
