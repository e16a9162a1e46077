// JsonValue: a JSON document read whole into a tree of values, for the manifest of a
// partitioned index (the folder that quillon.dask writes).
//
// The whole grammar is read (objects, arrays, strings with their escapes, numbers,
// true, false, null); nesting deeper than 64 levels, a trailing character or a broken
// token is refused with a message that says where. Not thread-safe; plain values.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillon {
namespace tool {

struct JsonValue {
    enum Kind { null_value, boolean, number, text, array, object };
    Kind kind = null_value;
    bool flag = false;
    double value = 0.0;
    std::string string;
    std::vector<JsonValue> items;                              // array
    std::vector<std::pair<std::string, JsonValue>> members;    // object, in document order

    // The member of that name, or null when this is no object or has none.
    const JsonValue* find(const std::string& name) const;
    bool is_integer() const;
};

// Parses text into out; an empty string on success, else the problem
// ("at byte 17: expected ':'").
std::string parse_json(const std::string& text, JsonValue& out);

}  // namespace tool
}  // namespace quillon
