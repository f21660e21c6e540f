/*
 * Checks the configuration value readers: jsonFloat64ToInt's rounding, clamping and defaults,
 * jsonBoolean's defaults, the wording of refusals and of required-key failures, duplicate keys,
 * and cleanPath. Readers signal failure by throwing ConfigFailure, so the helpers turn it into its
 * message text, or "no failure", and the cases compare strings.
 */
#include <gtest/gtest.h>

#include "route/config.hpp"

using namespace chanweave;

namespace {

Json parse(const char* text) { return Json::parse(text); }

std::string floatFailure(const Json& v) {
  try {
    jsonFloat64ToInt(&v, 0);
  } catch (const ConfigFailure& f) {
    return f.what();
  }
  return "no failure";
}

std::string boolFailure(const Json& v) {
  try {
    jsonBoolean(&v, false);
  } catch (const ConfigFailure& f) {
    return f.what();
  }
  return "no failure";
}

}  // namespace

TEST(ValueReaders, Float64ToIntRoundsHalvesAwayFromZero) {
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3 rather than the even neighbour.
  // Values beyond the int64 range clamp, so 1e300 gives INT64_MAX.
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {{"12.5", 13},  {"12.49", 12}, {"-0.5", -1},   {"0.5", 1},           {"2.5", 3},
               {"-2.5", -3},  {"0.49", 0},   {"9000.9", 9001}, {"65537", 65537}, {"1e3", 1000},
               {"-1", -1},    {"1e300", INT64_MAX}, {"-1e300", INT64_MIN}};
  for (const auto& c : cases) {
    Json v = parse(c.json);
    EXPECT_EQ(jsonFloat64ToInt(&v, 7), c.want) << c.json;
  }
  // A JSON null and a null pointer both give the default 7.
  Json null;
  EXPECT_EQ(jsonFloat64ToInt(&null, 7), 7);
  EXPECT_EQ(jsonFloat64ToInt(nullptr, 7), 7);
}

TEST(ValueReaders, BooleanDefaultsAndValues) {
  Json t = true;
  Json f = false;
  Json null;
  EXPECT_TRUE(jsonBoolean(&t, false));
  EXPECT_FALSE(jsonBoolean(&f, true));
  EXPECT_TRUE(jsonBoolean(&null, true));
  EXPECT_FALSE(jsonBoolean(nullptr, false));
}

// The %v text of the refused value, in both readers' messages.
TEST(ValueReaders, RefusalMessagesShowTheValue) {
  // Numbers print in their shortest form, switching to exponent notation from a million up and
  // below 0.0001. So 999999 stays whole, 1234567 becomes 1.234567e+06, and 0.00001 becomes 1e-05.
  // Strings lose their quotes, while arrays and objects print as compact JSON.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("true")", "true"},       {"1", "1"},
      {"1000000", "1e+06"},        {"999999", "999999"},
      {"123456.7", "123456.7"},    {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},        {"0.00001", "1e-05"},
      {"0.000123", "0.000123"},    {"-2.5", "-2.5"},
      {"1e21", "1e+21"},           {"12.5", "12.5"},
      {"0", "0"},                  {"true", "true"},
      {R"("abc")", "abc"},         {"[1,2]", "[1,2]"},
      {R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    Json v = parse(c.json);
    // Each value is tried only against the reader that refuses it, since a number passes the float
    // reader and a boolean passes the boolean one.
    if (!v.is_number()) {
      EXPECT_EQ(floatFailure(v), fmt::format("Supplied f64 value '{}' was not a float64", c.text)) << c.json;
    }
    if (!v.is_boolean()) {
      EXPECT_EQ(boolFailure(v), fmt::format("Supplied boolean value '{}' was not a bool", c.text)) << c.json;
    }
  }
}

TEST(ValueReaders, RequiredKeysNameKeyAndType) {
  Json doc = parse(R"({"s": "x", "n": 3, "o": {}, "a": [], "z": null})");
  EXPECT_EQ(requireString(doc, "s"), "x");
  EXPECT_EQ(requireNumber(doc, "n"), 3);
  EXPECT_TRUE(requireObject(doc, "o").is_object());
  EXPECT_TRUE(requireArray(doc, "a").is_array());
  auto message = [](auto fn) {
    try {
      fn();
    } catch (const ConfigFailure& f) {
      return std::string(f.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(message([&] { requireString(doc, "missing"); }), "missing: expected a string, but it is missing");
  // A key set to null counts as missing, just like an absent key.
  EXPECT_EQ(message([&] { requireString(doc, "z"); }), "z: expected a string, but it is missing");
  // The message names the key, the expected type and the type found.
  EXPECT_EQ(message([&] { requireString(doc, "n"); }), "n: expected a string, found a number");
  EXPECT_EQ(message([&] { requireObject(doc, "a"); }), "a: expected an object, found an array");
  EXPECT_EQ(message([&] { requireArray(doc, "s"); }), "s: expected an array, found a string");
  EXPECT_EQ(message([&] { requireNumber(doc, "o"); }), "o: expected a number, found an object");
}

TEST(ValueReaders, DuplicateKeyTakesLastValue) {
  // The last of duplicate keys wins, so port reads 2.
  Json doc = parse(R"({"port": 1, "port": 2})");
  EXPECT_EQ(jsonFloat64ToInt(jsonField(doc, "port"), 0), 2);
}

TEST(Paths, LexicalCleaning) {
  // Cleaning is purely textual. It drops "." parts and repeated or trailing slashes, lets ".."
  // remove the part before it, keeps a leading ".." in a relative path, stops ".." at the root,
  // and turns an empty path into ".".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"./ns//a.json", "ns/a.json"}, {"./ns/", "ns"},     {"a/../b", "b"},
               {"/x/../../y", "/y"},          {"../a/./b", "../a/b"}, {"", "."},
               {"//a//b/", "/a/b"},           {"a/..", "."}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}
