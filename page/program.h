// The compiled form of a page template: a list of operations that the
// compiler (compile.h) writes and PageTemplate::Execute runs. Every escaping
// decision is made at compile time and recorded here, so running a page
// never reads its HTML again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace glyphgate::page {

// The values a template can insert; kFieldNames holds their names, in order.
enum class Field : uint8_t { kHash, kValue, kFrom, kBaseUrl, kPowBits, kPowAlgorithm, kPowMemoryKib };
inline constexpr std::string_view kFieldNames[] = {"Hash",    "Value",        "From",        "BaseUrl",
                                                   "PowBits", "PowAlgorithm", "PowMemoryKib"};

// The inner escaper of a placeholder, for where it stands in a URL or a
// script; the outer layer (Outer) is applied to its result.
enum class Escaper : uint8_t {
  kHtml,             // HTML escaping only (by the outer layer)
  kUrlStart,         // a whole URL: scheme filter, then normalise
  kUrlSchemeOrPath,  // path piece right after a scheme-like prefix (':' encoded)
  kUrlPath,          // path piece
  kUrlQuery,         // query or fragment component
  kJsValue,          // a JavaScript value: a double-quoted string literal
  kJsString,         // inside an existing JavaScript string literal
};

// The HTML layer around a placeholder.
enum class Outer : uint8_t {
  kRaw,       // inside <script>: nothing more
  kHtml,      // element text, RCDATA, quoted attribute value
  kUnquoted,  // unquoted attribute value
};

// One step of a compiled page.
struct Op {
  enum class Kind : uint8_t {
    kLiteral,      // append `text`
    kEmit,         // append `field`, escaped by `escaper` then `outer`
    kJumpIfEmpty,  // go to `target` when `field` is empty ({{if}})
    kJump,         // go to `target` (the end of a {{then}} branch)
  };
  Kind kind = Kind::kLiteral;
  Field field = Field::kHash;
  Escaper escaper = Escaper::kHtml;
  Outer outer = Outer::kHtml;
  bool quote_if_empty = false;  // an empty value at the start of an unquoted attribute renders as ""
  size_t target = 0;
  std::string text;
};

}  // namespace glyphgate::page
