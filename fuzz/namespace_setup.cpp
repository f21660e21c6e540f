// Fuzz target: namespace files through PrepareNamespaceIndex, with endpoint constructors, thread
// start and the fatal exit stood in (fakes.cpp); then the index is stopped. The first byte picks
// whether the rest is one namespace file or the whole `namespaces` object.
#include <string>

#include "fakes.hpp"
#include "route/setup.hpp"

using namespace chanweave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Json parsed = Json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return 0;
  Json document = Json::object();
  if (data[0] & 1) {
    if (!parsed.is_object()) return 0;
    document["namespaces"] = std::move(parsed);
  } else {
    document["namespaces"]["fuzzed"] = std::move(parsed);
  }
  fuzzing::reset();
  NamespaceIndex index;
  try {
    PrepareNamespaceIndex(document, index);
    FUZZ_CHECK(index.size() == document["namespaces"].size(), "{} of {} namespaces registered",
               index.size(), document["namespaces"].size());
  } catch (const ConfigFailure&) {
  } catch (const fuzzing::FatalFailure&) {
  }
  index.Stop();
  return 0;
}
