/*
 * Loads the configuration and offers the typed readers its users share. ParseConfig reads the main
 * JSON file, lists its namespacesDir, decodes each ".json" file there in byte order and returns
 * the main object with namespacesDir replaced by a "namespaces" object keyed by file name without
 * its suffix. The readers go through jsonField, so a missing key and a null one read alike, and a
 * wrong type throws ConfigFailure naming the key. valueText and numberText render values for those
 * messages.
 */
#include "route/config.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "support/log.hpp"

namespace chanweave {
namespace {

// Every numeric kind (integer, unsigned, float) falls to the default case and reads "a number".
std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

[[noreturn]] void raiseType(std::string_view key, std::string_view expected, const Json* found) {
  // A null pointer means jsonField found nothing, so a key holding null is reported as missing
  // too.
  if (found == nullptr) throw ConfigFailure(fmt::format("{}: expected {}, but it is missing", key, expected));
  throw ConfigFailure(fmt::format("{}: expected {}, found {}", key, expected, typeName(*found)));
}

// Reads a whole file; the error names the operation and the path.
Result<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error(fmt::format("open {}: {}", path, Error::fromErrno(errno).message()));
  std::string content;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    content.append(buf, n);
    // A short read means end of file or an error; ferror tells them apart.
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        // errno is saved before fclose, which may overwrite it.
        int err = errno;
        std::fclose(f);
        return Error(fmt::format("read {}: {}", path, Error::fromErrno(err).message()));
      }
      break;
    }
  }
  std::fclose(f);
  return content;
}

// Decodes one JSON object; a top level of null is an object without keys.
Result<Json> decodeObject(const std::string& text) {
  Json value;
  try {
    // Parse errors arrive as exceptions and are turned into an Error holding the library's
    // message.
    value = Json::parse(text);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  // The text "null" therefore yields an empty object rather than a failure.
  if (value.is_null()) return Json::object();
  if (!value.is_object()) return Error(fmt::format("expected a JSON object, found {}", typeName(value)));
  return value;
}

// Every byte outside a valid UTF-8 sequence becomes U+FFFD.
std::string toValidUtf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  // A continuation byte has the bit pattern 10xxxxxx; indexes past the end count as not
  // continuing.
  auto cont = [&](size_t k) { return k < in.size() && (static_cast<uint8_t>(in[k]) & 0xC0) == 0x80; };
  while (i < in.size()) {
    uint8_t c = static_cast<uint8_t>(in[i]);
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (cont(i + 1) && cont(i + 2)) {
        uint8_t c1 = static_cast<uint8_t>(in[i + 1]);
        // E0 followed by less than A0 would be an overlong encoding, and ED followed by more than
        // 9F would encode a surrogate; both are rejected.
        bool ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
        len = ok ? 3 : 0;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        uint8_t c1 = static_cast<uint8_t>(in[i + 1]);
        // F0 followed by less than 90 is overlong, and F4 followed by more than 8F lies beyond
        // U+10FFFF.
        bool ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
        len = ok ? 4 : 0;
      }
    }
    // Only one byte is consumed on failure, so a truncated E2 82 becomes two replacement
    // characters; C0, C1 and F5 to FF always land here.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

const Json* jsonField(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

int64_t roundToInt64(double value) {
  // With halves away from zero, 2.5 gives 3 and -2.5 gives -3.
  double r = std::round(value);  // halves away from zero
  if (std::isnan(r)) return 0;
  // This constant rounds to 2^63, one past the int64 maximum, so any r at or above it saturates,
  // infinity included, before the cast could overflow.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int64_t jsonFloat64ToInt(const Json* value, int64_t def) {
  if (value == nullptr || value->is_null()) return def;
  if (value->is_number()) return roundToInt64(value->get<double>());
  throw ConfigFailure(fmt::format("Supplied f64 value '{}' was not a float64", valueText(*value)));
}

bool jsonBoolean(const Json* value, bool def) {
  if (value == nullptr || value->is_null()) return def;
  if (value->is_boolean()) return value->get<bool>();
  throw ConfigFailure(fmt::format("Supplied boolean value '{}' was not a bool", valueText(*value)));
}

const std::string& requireString(const Json& object, std::string_view key) {
  const Json* v = jsonField(object, key);
  // The returned reference points into object and stays valid only while that value is unchanged.
  if (v == nullptr || !v->is_string()) raiseType(key, "a string", v);
  return v->get_ref<const std::string&>();
}

const Json& requireObject(const Json& object, std::string_view key) {
  const Json* v = jsonField(object, key);
  if (v == nullptr || !v->is_object()) raiseType(key, "an object", v);
  return *v;
}

const Json& requireArray(const Json& object, std::string_view key) {
  const Json* v = jsonField(object, key);
  if (v == nullptr || !v->is_array()) raiseType(key, "an array", v);
  return *v;
}

double requireNumber(const Json& object, std::string_view key) {
  const Json* v = jsonField(object, key);
  if (v == nullptr || !v->is_number()) raiseType(key, "a number", v);
  return v->get<double>();
}

const Json& requireObjectValue(const Json& value, std::string_view what) {
  // A null value is passed on as a null pointer, so it is reported as missing rather than as null.
  if (!value.is_object()) raiseType(what, "an object", value.is_null() ? nullptr : &value);
  return value;
}

std::string numberText(double value) {
  char buf[64];
  // Shortest round-trip digits, in exponent form; then decide the form by the exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  size_t e = sci.find('e');
  int exponent = e == std::string::npos ? 0 : std::stoi(sci.substr(e + 1));
  // A nonzero value with an exponent of 6 or more, or below -4, keeps the exponent form: 1234567
  // gives 1.234567e+06. 0.5 has exponent -1 and comes out fixed as 0.5; zero always takes the
  // fixed form.
  if (value != 0 && (exponent < -4 || exponent >= 21 || exponent >= 6)) return sci;
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, end2);
}

std::string valueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers are converted to double first, so they print through the same number rules.
    case Json::value_t::number_float: return numberText(value.get<double>());
    case Json::value_t::null: return "<nil>";
    default: return value.dump();
  }
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." cancels the previous real part; with none left it is kept for a relative path and
      // dropped for a rooted one, so "a/../../b" gives "../b" and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path that cancels out completely ends here: "a/.." gives ".".
  if (out.empty()) return ".";
  return out;
}

Json ParseConfig(const std::string& path) {
  logf("Loading configuration from {}...\n", path);
  Result<std::string> text = readWholeFile(path);
  if (text.err) fatal(fmt::format("Unable to load configuration from {}: {}", path, text.err));
  Result<Json> document = decodeObject(text.value);
  if (document.err) fatal(fmt::format("Unable to parse JSON from {}: {}", path, document.err));
  Json doc = std::move(document.value);

  // The directory name is copied because namespacesDir is erased from doc at the end.
  std::string dir = requireString(doc, "namespacesDir");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    fatal(fmt::format("Unable to enumerate namespaces in {}: open {}: {}", dir, dir,
                      Error::fromErrno(errno).message()));
  }
  std::vector<std::string> names;
  // errno is cleared so that a null from readdir can be told apart: end of listing or a read
  // error.
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string name(entry->d_name);
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int listErr = errno;
  ::closedir(d);
  if (listErr != 0) {
    fatal(fmt::format("Unable to enumerate namespaces in {}: readdirent {}: {}", dir, dir,
                      Error::fromErrno(listErr).message()));
  }
  // Sorting makes the loading and logging order independent of the directory's own order.
  std::sort(names.begin(), names.end());  // byte order

  Json namespaces = Json::object();
  for (const std::string& name : names) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::string filePath = cleanPath(dir + "/" + name);
    logf("Loading namespace configuration from {}...\n", filePath);
    Result<std::string> fileText = readWholeFile(filePath);
    if (fileText.err) {
      fatal(fmt::format("Unable to load namespace configuration from {}: {}", filePath, fileText.err));
    }
    Result<Json> nsDoc = decodeObject(fileText.value);
    if (nsDoc.err) fatal(fmt::format("Unable to parse JSON from {}: {}", filePath, nsDoc.err));
    // The key is the file name without ".json", with invalid bytes made valid UTF-8; should two
    // names give the same key, the later one in sorted order wins.
    namespaces[toValidUtf8(std::string_view(name).substr(0, name.size() - 5))] = std::move(nsDoc.value);
  }
  doc.erase("namespacesDir");
  // This replaces any "namespaces" key the main file had.
  doc["namespaces"] = std::move(namespaces);
  return doc;
}

}  // namespace chanweave
