// The program's scriptable output read back: tab-separated rows, and the comma-separated
// id lists its --ids columns hold.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace quillon {
namespace testing_support {

using Row = std::vector<std::string>;

// One row a line, one cell between tabs; a line ending in a tab ends in an empty cell.
inline std::vector<Row> tsv(const std::string& text) {
    std::vector<Row> rows;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Row row;
        std::size_t start = 0;
        for (;;) {
            std::size_t tab = line.find('\t', start);
            row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

// The ids as an --ids cell shows them: "3,1,2".
inline std::string join(const std::vector<int>& ids) {
    std::string s;
    for (std::size_t i = 0; i < ids.size(); i++) s += (i ? "," : "") + std::to_string(ids[i]);
    return s;
}

}  // namespace testing_support
}  // namespace quillon
