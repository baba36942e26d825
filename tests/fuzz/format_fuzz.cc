// The printf-style formatter and its textual forms, with format texts and
// values of every kind drawn from the input.
// Properties: no crash; %q output is one double-quoted line with no raw
// control character.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"

namespace {

using glyphgate::base::Value;

Value MakeValue(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 2 ? 7 : 9)) {
    case 0: return Value();
    case 1: return Value(in.ConsumeRandomLengthString(64));
    case 2: return Value(in.ConsumeIntegral<int64_t>());
    case 3: return Value(in.ConsumeIntegral<uint64_t>());
    case 4: return Value(in.ConsumeFloatingPoint<double>());
    case 5: return Value(in.ConsumeBool());
    case 6: return Value::Error(in.ConsumeRandomLengthString(32));
    case 7: return Value::ByteList(in.ConsumeRandomLengthString(16));
    default: {
      std::vector<Value> items(in.ConsumeIntegralInRange<size_t>(0, 4));
      for (Value& v : items) v = MakeValue(in, depth + 1);
      return in.ConsumeBool() ? Value::MakeList(std::move(items)) : Value::MakeRecord(std::move(items));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string format = in.ConsumeRandomLengthString(256);
  std::vector<Value> args(in.ConsumeIntegralInRange<size_t>(0, 6));
  for (Value& v : args) v = MakeValue(in, 0);
  // Widths and precisions stop at a million. Applied to every element of
  // nested lists, six digits only make tens of megabytes of padding, which
  // says nothing new and times out under the sanitizers.
  size_t digits = 0, longest = 0;
  for (char c : format) {
    digits = c >= '0' && c <= '9' ? digits + 1 : 0;
    longest = std::max(longest, digits);
  }
  for (const Value& v : args) {
    if (longest > 5 && (v.kind() == Value::Kind::kList || v.kind() == Value::Kind::kRecord)) return 0;
  }
  (void)glyphgate::base::Format(format, args);
  for (const Value& v : args) (void)glyphgate::base::DefaultText(v);

  const std::string rest = in.ConsumeRemainingBytesAsString();
  const std::string quoted = glyphgate::base::Quote(rest);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  for (unsigned char c : quoted) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
