// A partitioned index on disk, as quillon.dask writes it: a folder of tree files
// part-NNNNN.tree, one per tile of the space, and manifest.json, written last, that
// lists them. This reads and checks the manifest for the modes that accept such a
// folder in place of one tree (check, stats); it opens no tree and changes nothing.
//
// manifest.json: {"format": "quillon-partitioned-index", "version": 1, "dimension": D,
// "block_length": L, "method": "str"|"hilbert"|"insert", "count": N, "partitions":
// [{"file": "part-00000.tree", "tile": [2D numbers or null], "cover": [2D numbers] or
// null, "count": n, "bytes": b, "sha256": hex}, ...]}.
#pragma once

#include <string>
#include <vector>

namespace quillon {
namespace tool {

struct Partition {
    std::string file;  // within the folder
    long long count = 0;
    long long bytes = 0;
    std::string sha256;
};

struct PartitionedFolder {
    std::string folder;
    int dimension = 0;
    int block_length = 0;
    std::string method;
    long long count = 0;
    std::vector<Partition> partitions;
    std::string path_of(const Partition& p) const { return folder + "/" + p.file; }
};

// Whether path names a folder (a partitioned index, or meant as one).
bool is_folder(const std::string& path);

// Reads folder/manifest.json into out; empty on success, else what is wrong, for
// "FOLDER: <problem>".
std::string read_partitioned_folder(const std::string& folder, PartitionedFolder& out);

}  // namespace tool
}  // namespace quillon
