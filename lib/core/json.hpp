#pragma once

// The program's two JSON types.
//
// Json is what the program writes: IPC replies, the records in them, event
// payloads, files. Its objects keep their members in the order they were set,
// so a record written field by field comes out in its declared order.
//
// JsonInput is what the program parses from outside: IPC arguments and files.
// Its objects are sorted by key, which the record readers rely on (they visit
// keys in ascending byte order), and parsing it takes O(n log n) in the number
// of keys: the insertion-ordered object looks every new key up one by one, so
// a hostile file of a million keys would take minutes to parse as Json.

#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

using Json = nlohmann::ordered_json;
using JsonInput = nlohmann::json;

// How a value is named in a refusal ("integer `5`", "string", "map"). A
// string's content is never shown: a value under the wrong key may be a secret.
std::string describe_json(const JsonInput& value);

}  // namespace corvane
