// Value: "any value" as a logging argument or a formatting value. It covers
// what the system formats: texts, integers, floats, booleans, error values,
// byte lists, lists, records of fields, and the absent value.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"

namespace glyphgate::base {

// Holds one alternative of a std::variant. The constructors choose the alternative from the C++
// type, and each accessor reads one alternative with std::get, which throws
// std::bad_variant_access when kind() is another.
class Value {
 public:
  // kind() casts the variant's index straight to Kind, so a new kind needs an alternative at the
  // same position.
  enum class Kind { kNil, kText, kInt, kUint, kFloat, kBool, kError, kBytes, kList, kRecord };

  // The wrapper structs keep error text apart from plain text and record fields apart from list
  // items inside the variant.
  struct ErrorText {
    std::string message;
  };
  struct Bytes {
    std::vector<uint8_t> data;
  };
  struct List {
    std::vector<Value> items;
  };
  struct Record {
    std::vector<Value> fields;
  };

  // The absent value ("<nil>").
  Value() = default;
  Value(std::nullptr_t) {}

  // A null pointer gives the absent value rather than an empty text; the temporary empty string is
  // replaced.
  Value(const char* s) : v_(s ? std::string(s) : std::string()) {
    if (!s) v_ = std::monostate{};
  }
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}

  Value(bool b) : v_(b) {}
  // Every signed integer widens to int64_t; bool and plain char are left out of this template.
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  // Unsigned types, unsigned char included, widen to uint64_t, so kind() keeps signed and unsigned
  // sources apart.
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}

  // An error value; success is the absent value (Go's nil error).
  Value(const Status& s) {
    // A success Status leaves the variant at monostate, so it reads as nil; only the message is
    // kept, not the code.
    if (!s.ok()) v_ = ErrorText{s.message()};
  }

  Value(const std::vector<uint8_t>& bytes) : v_(Bytes{bytes}) {}
  Value(const std::vector<std::string>& texts) {
    List l;
    l.items.reserve(texts.size());
    for (const auto& t : texts) l.items.emplace_back(t);
    v_ = std::move(l);
  }
  Value(std::vector<Value> items) : v_(List{std::move(items)}) {}

  // Any non-ok code makes an error value, so even an empty message gives kError.
  static Value Error(std::string message) { return Value(Status(Code::kUnknown, std::move(message))); }
  // Copies each char as a byte, so the result is kBytes, not kText.
  static Value ByteList(std::string_view bytes) {
    Value v;
    v.v_ = Bytes{std::vector<uint8_t>(bytes.begin(), bytes.end())};
    return v;
  }
  static Value MakeList(std::vector<Value> items) { return Value(std::move(items)); }
  // Records are built only here, since the vector<Value> constructor makes a List.
  static Value MakeRecord(std::vector<Value> fields) {
    Value v;
    v.v_ = Record{std::move(fields)};
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_nil() const { return kind() == Kind::kNil; }

  const std::string& text() const { return std::get<std::string>(v_); }
  int64_t int_value() const { return std::get<int64_t>(v_); }
  uint64_t uint_value() const { return std::get<uint64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }
  const std::string& error_text() const { return std::get<ErrorText>(v_).message; }
  const std::vector<uint8_t>& bytes() const { return std::get<Bytes>(v_).data; }
  const std::vector<Value>& list() const { return std::get<List>(v_).items; }
  const std::vector<Value>& fields() const { return std::get<Record>(v_).fields; }

 private:
  // The order of the alternatives matches Kind.
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, ErrorText, Bytes,
               List, Record>
      v_;
};

}  // namespace glyphgate::base
