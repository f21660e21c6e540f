// Fuzz target: the value readers and path cleaning on every value of an arbitrary JSON document.
#include <cmath>
#include <cstdlib>
#include <string>

#include "fakes.hpp"
#include "route/config.hpp"

using namespace chanweave;

namespace {

// Walks a parsed JSON value recursively and checks each reader against it. The float-to-int reader
// must accept only numbers and null, round each number as roundToInt64 does, and refuse any other
// value with a fixed message; the boolean reader must do the same for booleans. Numbers must print
// back exactly, and cleanPath must be idempotent and never empty. Each object key is fed to
// jsonField and to the require getters, then children are visited one level deeper.
void checkValue(const Json& v, int depth = 0) {
  // Nesting deeper than 64 levels is not visited, so deep input cannot exhaust the stack.
  if (depth > 64) return;
  // jsonFloat64ToInt: numbers round to nearest (halves away from zero), others raise.
  try {
    int64_t n = jsonFloat64ToInt(&v, 7);
    FUZZ_CHECK(v.is_number() || v.is_null(), "accepted {}", v.dump());
    if (v.is_null()) {
      // Null yields the supplied default, 7, instead of raising.
      FUZZ_CHECK(n == 7, "null gave {}", n);
    } else {
      double d = v.get<double>();
      FUZZ_CHECK(n == roundToInt64(d), "{} gave {}", d, n);
      // The half-unit bound is checked only below 1e15, where a double still holds fractions, so
      // the difference is computed exactly.
      if (std::fabs(d) < 1e15)
        FUZZ_CHECK(std::fabs(static_cast<double>(n) - d) <= 0.5, "{} -> {}", d, n);
    }
  } catch (const ConfigFailure& f) {
    FUZZ_CHECK(!v.is_number() && !v.is_null(), "number refused: {}", f.what());
    FUZZ_CHECK(
        std::string(f.what()) == "Supplied f64 value '" + valueText(v) + "' was not a float64",
        "message {}", f.what());
  }
  // jsonBoolean: booleans only.
  try {
    bool b = jsonBoolean(&v, true);
    FUZZ_CHECK(v.is_boolean() || v.is_null(), "accepted {}", v.dump());
    if (v.is_boolean()) FUZZ_CHECK(b == v.get<bool>(), "flipped");
  } catch (const ConfigFailure& f) {
    FUZZ_CHECK(!v.is_boolean() && !v.is_null(), "boolean refused: {}", f.what());
    FUZZ_CHECK(
        std::string(f.what()) == "Supplied boolean value '" + valueText(v) + "' was not a bool",
        "message {}", f.what());
  }
  if (v.is_number()) {
    double d = v.get<double>();
    std::string text = numberText(d);
    if (std::isfinite(d)) {
      // NaN and infinities are skipped; each finite value must come back unchanged from its
      // printed text.
      FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == d, "{} printed as {}", d, text);
    }
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::string once = cleanPath(s);
    FUZZ_CHECK(cleanPath(once) == once, "cleanPath not idempotent: '{}' -> '{}' -> '{}'", s, once,
               cleanPath(once));
    FUZZ_CHECK(!once.empty(), "cleanPath('{}') is empty", s);
  }
  if (v.is_object()) {
    for (const auto& [key, field] : v.items()) {
      const Json* found = jsonField(v, key);
      // A key whose value is null counts as absent for jsonField.
      FUZZ_CHECK((found == nullptr) == field.is_null(), "jsonField({})", key);
      using Getter = void (*)(const Json&, const std::string&);
      static const Getter kRequired[] = {
          [](const Json& o, const std::string& k) { (void)requireString(o, k); },
          [](const Json& o, const std::string& k) { (void)requireObject(o, k); },
          [](const Json& o, const std::string& k) { (void)requireArray(o, k); },
          [](const Json& o, const std::string& k) { (void)requireNumber(o, k); },
      };
      // Every require getter runs on every key, and a refusal is an expected outcome.
      for (Getter get : kRequired) {
        try {
          get(v, key);
        } catch (const ConfigFailure&) {
        }
      }
      checkValue(field, depth + 1);
    }
  } else if (v.is_array()) {
    for (const Json& element : v) checkValue(element, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With exceptions off, malformed input gives a discarded value, which is ignored.
  Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  checkValue(doc);
  // The whole document also goes through requireObjectValue, and a refusal is expected.
  try {
    (void)requireObjectValue(doc, "document");
  } catch (const ConfigFailure&) {
  }
  return 0;
}
