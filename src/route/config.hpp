// Configuration files and the value readers every reader of configuration values uses.
// The document is built once by ParseConfig on the main thread and only read afterwards, from
// any thread. The readers keep no state.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace chanweave {

using Json = nlohmann::json;

// The value under key, or null when the key is missing or holds null (both read as missing).
const Json* jsonField(const Json& object, std::string_view key);

// An integer rounded to nearest, halves away from zero; def when missing. Raises
// "Supplied f64 value '%v' was not a float64" for any other type. Saturates outside int64.
int64_t jsonFloat64ToInt(const Json* value, int64_t def);
// A boolean; def when missing. Raises "Supplied boolean value '%v' was not a bool" otherwise.
bool jsonBoolean(const Json* value, bool def);

// Required keys of one JSON type; a missing, null or wrongly typed key raises a ConfigFailure
// whose message names the key and the expected type, e.g. "namespacesDir: expected a string".
const std::string& requireString(const Json& object, std::string_view key);
const Json& requireObject(const Json& object, std::string_view key);
const Json& requireArray(const Json& object, std::string_view key);
double requireNumber(const Json& object, std::string_view key);
// An object as such (for a document that must itself be an object); what names the value.
const Json& requireObjectValue(const Json& value, std::string_view what);

// The %v text of a value: a text without quotes, true/false, a number in its shortest form that
// reads back the same (exponent form from 1e+06 upward and below 0.0001).
std::string valueText(const Json& value);
std::string numberText(double value);

// Rounds halves away from zero and saturates to the int64 range.
int64_t roundToInt64(double value);

// Loads the main file and every namespace file of its namespacesDir; every failure is fatal.
Json ParseConfig(const std::string& path);

// Lexical path cleaning: repeated separators and "." removed, ".." resolved.
std::string cleanPath(std::string_view path);

}  // namespace chanweave
