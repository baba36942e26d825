/*
 * Formats Value arguments printf-style, with Go-like output. Format walks the format text, copying
 * literal runs and parsing each directive into a Spec; FormatOne then dispatches on verb and kind,
 * drawing on IntText, HexText, Quote, DefaultText and Pad, and recursing into lists and records.
 * Mismatched verbs, missing arguments and leftover arguments become %!-marked texts that name
 * kinds through KindName.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/utf8.h"

namespace glyphgate::base {
namespace {

// One parsed directive; -1 in width or precision means none was written, so "%5d" has width 5 and
// precision -1.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool zero = false;
  bool space = false;
  bool sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Widths and precisions stop growing at a million: a format text cannot
// overflow them or ask for gigabytes of padding.
constexpr int kMaxWidth = 1000000;
// Appends one decimal digit: 12 and '3' give 123. Because n stays at most kMaxWidth, n * 10 cannot
// overflow.
int Accumulate(int n, char digit) { return std::min(n * 10 + (digit - '0'), kMaxWidth); }

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil: return "<nil>";
    case Value::Kind::kText: return "string";
    case Value::Kind::kInt: return "int";
    case Value::Kind::kUint: return "uint";
    case Value::Kind::kFloat: return "float64";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kError: return "*errors.errorString";
    case Value::Kind::kBytes: return "[]uint8";
    case Value::Kind::kList: return "[]interface {}";
    case Value::Kind::kRecord: return "struct";
  }
  return "?";
}

// to_chars in general form gives the shortest text that reads back, such as "0.1" or "1e+21"; its
// infinity and NaN spellings are rewritten to +Inf, -Inf and NaN.
std::string FloatText(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general);
  std::string s(buf, res.ptr);
  if (s == "inf") return "+Inf";
  if (s == "-inf") return "-Inf";
  if (s == "nan" || s == "-nan") return "NaN";
  return s;
}

// Pads `s` to the directive's width; numbers zero-pad after their sign.
std::string Pad(std::string s, const Spec& spec, bool numeric) {
  // Width counts bytes, not characters, so multibyte UTF-8 text gets fewer padding columns.
  if (spec.width < 0 || static_cast<int>(s.size()) >= spec.width) return s;
  size_t fill = spec.width - s.size();
  if (spec.minus) return s + std::string(fill, ' ');
  if (spec.zero) {
    size_t at = 0;
    // Zeros go after a sign: "%05d" of -42 gives "-0042". With minus set, the earlier branch wins
    // and pads with blanks on the right.
    if (numeric && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) at = 1;
    s.insert(at, std::string(fill, '0'));
    return s;
  }
  return std::string(fill, ' ') + s;
}

// Precision is a minimum digit count, applied before the sign and the width: "%+.3d" of 7 gives
// "+007", and "%x" of -255 gives "-ff".
std::string IntText(const Value& v, const Spec& spec, int base) {
  std::string digits;
  bool negative = false;
  char buf[32];
  if (v.kind() == Value::Kind::kInt) {
    int64_t i = v.int_value();
    negative = i < 0;
    // Negating in uint64_t keeps INT64_MIN valid, whose magnitude does not fit in int64_t.
    uint64_t mag = negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
    digits.assign(buf, r.ptr);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v.uint_value(), base);
    digits.assign(buf, r.ptr);
  }
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision)
    digits.insert(0, spec.precision - digits.size(), '0');
  std::string sign = negative ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  return Pad(sign + digits, spec, true);
}

// For example "%!d(string=hi)" for a text value hi under %d; an absent value gives "%!d(<nil>)"
// with no kind.
std::string BadVerb(const Value& v, char verb) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (v.is_nil()) {
    out += "<nil>";
  } else {
    out += KindName(v);
    out += '=';
    out += DefaultText(v);
  }
  out += ')';
  return out;
}

std::string FormatOne(const Value& v, const Spec& spec);

// Lists and records apply the verb to every element, as "[a b]" / "{a b}".
std::string FormatEach(const std::vector<Value>& items, const Spec& spec, char open, char close) {
  // Each element gets the full spec, width included: "%3s" of a list of a and b gives "[  a   b]".
  std::string out(1, open);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += FormatOne(items[i], spec);
  }
  out += close;
  return out;
}

// Two digits per byte, high nibble first: "Hi" gives "4869".
std::string HexText(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Each verb accepts only the kinds it lists; every other pairing falls to BadVerb. Width pads the
// whole result, except for lists and records, where FormatEach pads each element.
std::string FormatOne(const Value& v, const Spec& spec) {
  using K = Value::Kind;
  const K k = v.kind();
  switch (spec.verb) {
    case 'v':
      // %v on integers takes the %d path so flags apply: "%05v" of -3 gives "-0003".
      if (k == K::kInt || k == K::kUint) return IntText(v, spec, 10);
      return Pad(DefaultText(v), spec, false);
    case 's':
      switch (k) {
        case K::kText: return Pad(v.text(), spec, false);
        case K::kError: return Pad(v.error_text(), spec, false);
        case K::kBytes:
          return Pad(std::string(v.bytes().begin(), v.bytes().end()), spec, false);
        case K::kList: return FormatEach(v.list(), spec, '[', ']');
        case K::kRecord: return FormatEach(v.fields(), spec, '{', '}');
        default: return BadVerb(v, 's');
      }
    case 'q':
      switch (k) {
        case K::kText: return Pad(Quote(v.text()), spec, false);
        case K::kError: return Pad(Quote(v.error_text()), spec, false);
        case K::kBytes:
          return Pad(Quote(std::string_view(reinterpret_cast<const char*>(v.bytes().data()),
                                            v.bytes().size())),
                     spec, false);
        case K::kList: return FormatEach(v.list(), spec, '[', ']');
        case K::kRecord: return FormatEach(v.fields(), spec, '{', '}');
        default: return BadVerb(v, 'q');
      }
    case 'd':
      switch (k) {
        case K::kInt:
        case K::kUint: return IntText(v, spec, 10);
        case K::kBytes: {
          std::string out = "[";
          for (size_t i = 0; i < v.bytes().size(); ++i) {
            if (i) out += ' ';
            // Each byte goes through IntText with the directive's flags: "%02d" of bytes 1 and 10
            // gives "[01 10]".
            out += IntText(Value(static_cast<uint64_t>(v.bytes()[i])), spec, 10);
          }
          return out + "]";
        }
        case K::kList: return FormatEach(v.list(), spec, '[', ']');
        case K::kRecord: return FormatEach(v.fields(), spec, '{', '}');
        default: return BadVerb(v, 'd');
      }
    case 'x':
    case 'X':
      switch (k) {
        case K::kInt:
        case K::kUint: {
          std::string s = IntText(v, spec, 16);
          if (spec.verb == 'X')
            for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return s;
        }
        case K::kText: return Pad(HexText(v.text(), spec.verb == 'X'), spec, false);
        case K::kBytes:
          return Pad(HexText(std::string_view(reinterpret_cast<const char*>(v.bytes().data()),
                                              v.bytes().size()),
                             spec.verb == 'X'),
                     spec, false);
        default: return BadVerb(v, spec.verb);
      }
    case 'f':
    case 'g':
    case 'e':
      if (k == K::kFloat) {
        char buf[512];
        // Only precision and verb are passed to snprintf; width comes from Pad, so "%8.2f" of
        // 3.14159 gives "    3.14".
        std::string f = "%";
        if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
        f += spec.verb;
        std::snprintf(buf, sizeof buf, f.c_str(), v.float_value());
        return Pad(buf, spec, true);
      }
      return BadVerb(v, spec.verb);
    case 't':
      if (k == K::kBool) return Pad(v.bool_value() ? "true" : "false", spec, false);
      return BadVerb(v, 't');
    default:
      return BadVerb(v, spec.verb);
  }
}

}  // namespace

// Used by %v, BadVerb and the EXTRA report; applies no width, precision or flags at any depth.
std::string DefaultText(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNil: return "<nil>";
    case K::kText: return v.text();
    case K::kInt: return std::to_string(v.int_value());
    case K::kUint: return std::to_string(v.uint_value());
    case K::kFloat: return FloatText(v.float_value());
    case K::kBool: return v.bool_value() ? "true" : "false";
    case K::kError: return v.error_text();
    case K::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < v.bytes().size(); ++i) {
        if (i) out += ' ';
        // Each byte prints as a decimal number: the bytes of "hi" give "[104 105]".
        out += std::to_string(v.bytes()[i]);
      }
      return out + "]";
    }
    case K::kList:
    case K::kRecord: {
      const auto& items = v.kind() == K::kList ? v.list() : v.fields();
      std::string out(1, v.kind() == K::kList ? '[' : '{');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += DefaultText(items[i]);
      }
      out += v.kind() == K::kList ? ']' : '}';
      return out;
    }
  }
  return "";
}

namespace {

bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return true;
}

}  // namespace

// Walks `s` one UTF-8 sequence at a time, so the quoted result holds only printable code points
// and ASCII escapes.
std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = DecodeUtf8(s.substr(i), &cp);
    // A zero length from DecodeUtf8 counts as one bad byte, written as \xNN; decoding resumes at
    // the next byte.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) {
            out += "\\x";
            out += hex[cp >> 4];
            out += hex[cp & 15];
          } else if (cp < 0x10000) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
          } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
            out += buf;
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

// `next` counts consumed arguments; every directive except %%, MISSING and an unfinished one at
// the end takes exactly one.
std::string Format(std::string_view format, std::span<const Value> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  const size_t n = format.size();
  for (size_t i = 0; i < n;) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = n;
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec spec;
    // Flags repeat and mix freely; a '0' here is a flag, so "%05d" is zero fill with width 5.
    for (; i < n; ++i) {
      char f = format[i];
      if (f == '-') spec.minus = true;
      else if (f == '+') spec.plus = true;
      else if (f == '0') spec.zero = true;
      else if (f == ' ') spec.space = true;
      else if (f == '#') spec.sharp = true;
      else break;
    }
    if (i < n && format[i] >= '0' && format[i] <= '9') {
      spec.width = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') spec.width = Accumulate(spec.width, format[i++]);
    }
    if (i < n && format[i] == '.') {
      ++i;
      spec.precision = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9')
        spec.precision = Accumulate(spec.precision, format[i++]);
    }
    // Text ending inside a directive, as "abc%5", gets "%!(NOVERB)" and ends the scan without
    // taking an argument.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(args[next++], spec);
  }
  // Leftovers are reported once at the end, as "%!(EXTRA int=2, string=a)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += KindName(args[k]);
      out += '=';
      out += DefaultText(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace glyphgate::base
