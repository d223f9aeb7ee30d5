#pragma once

// JSON writing with output byte-identical to Go's encoding/json (keys in the
// order written, shortest round-trip numbers, HTML-safe string escapes,
// MarshalIndent's layout), and reading through nlohmann::json with field
// readers that treat an absent key and null alike.
//
// A record serializes itself field by field in declaration order:
//
//   void WriteJson(JsonWriter& w, const Peer& p) {
//     w.BeginObject();
//     w.String("node_id", p.node_id);
//     w.OptString("nat", p.nat);
//     w.List("candidates", p.candidates, EmptyAs::kNull, WriteCandidate);
//     w.EndObject();
//   }
//   Result<std::string> out = MarshalIndent([&](JsonWriter& w) { WriteJson(w, peer); });

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace cwent::base {

// How an empty list or map is written. The choice is always the caller's:
// some records need `null` (Go's nil slice), others `[]` or `{}`.
enum class EmptyAs { kNull, kEmpty };

class JsonWriter {
 public:
  // Compact output (Go's Marshal).
  JsonWriter() = default;
  // Indented output (Go's MarshalIndent with this prefix and indent).
  JsonWriter(std::string prefix, std::string indent);

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Structure. Inside an object every value is preceded by Key (or written
  // with one of the keyed forms below).
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  // Values: a list element, the top-level value, or the value after Key.
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // A float64 the way Go writes it; NaN and infinities are refused (the
  // error comes back from Finish).
  JsonWriter& Number(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // RFC 3339 with nanoseconds; the zero time is "0001-01-01T00:00:00Z".
  JsonWriter& Time(const base::Time& t);
  // Already-encoded JSON, validated and compacted (as Go does for a
  // json.RawMessage); invalid text is an error from Finish.
  JsonWriter& Raw(std::string_view json);

  // Keyed forms, always written.
  JsonWriter& String(std::string_view key, std::string_view v) { return Key(key).String(v); }
  JsonWriter& Int(std::string_view key, int64_t v) { return Key(key).Int(v); }
  JsonWriter& Uint(std::string_view key, uint64_t v) { return Key(key).Uint(v); }
  JsonWriter& Number(std::string_view key, double v) { return Key(key).Number(v); }
  JsonWriter& Bool(std::string_view key, bool v) { return Key(key).Bool(v); }
  JsonWriter& Null(std::string_view key) { return Key(key).Null(); }
  JsonWriter& Time(std::string_view key, const base::Time& t) { return Key(key).Time(t); }
  JsonWriter& Raw(std::string_view key, std::string_view json) { return Key(key).Raw(json); }

  // Keyed forms omitted when empty: the empty text, zero, false, the zero time.
  JsonWriter& OptString(std::string_view key, std::string_view v) { return v.empty() ? *this : String(key, v); }
  JsonWriter& OptInt(std::string_view key, int64_t v) { return v == 0 ? *this : Int(key, v); }
  JsonWriter& OptUint(std::string_view key, uint64_t v) { return v == 0 ? *this : Uint(key, v); }
  JsonWriter& OptNumber(std::string_view key, double v) { return v == 0 ? *this : Number(key, v); }
  JsonWriter& OptBool(std::string_view key, bool v) { return v ? Bool(key, v) : *this; }
  JsonWriter& OptTime(std::string_view key, const base::Time& t) { return t.IsZero() ? *this : Time(key, t); }

  // Lists of texts.
  JsonWriter& StringList(std::string_view key, const std::vector<std::string>& v, EmptyAs empty);
  JsonWriter& OptStringList(std::string_view key, const std::vector<std::string>& v) {
    return v.empty() ? *this : StringList(key, v, EmptyAs::kEmpty);
  }

  // Lists of anything: each(JsonWriter&, const Element&) writes one element.
  template <class Range, class Each>
  JsonWriter& List(std::string_view key, const Range& v, EmptyAs empty, Each&& each) {
    Key(key);
    return ListValue(v, empty, std::forward<Each>(each));
  }
  template <class Range, class Each>
  JsonWriter& OptList(std::string_view key, const Range& v, Each&& each) {
    return std::empty(v) ? *this : List(key, v, EmptyAs::kEmpty, std::forward<Each>(each));
  }
  template <class Range, class Each>
  JsonWriter& ListValue(const Range& v, EmptyAs empty, Each&& each) {
    if (std::empty(v) && empty == EmptyAs::kNull) return Null();
    BeginArray();
    for (const auto& e : v) each(*this, e);
    return EndArray();
  }

  // Maps, keys in ascending byte order (Go sorts map keys the same way).
  JsonWriter& StringMap(std::string_view key, const std::map<std::string, std::string>& m, EmptyAs empty);
  template <class V, class Each>
  JsonWriter& Map(std::string_view key, const std::map<std::string, V>& m, EmptyAs empty, Each&& each) {
    Key(key);
    if (m.empty() && empty == EmptyAs::kNull) return Null();
    BeginObject();
    for (const auto& [k, v] : m) {
      Key(k);
      each(*this, v);
    }
    return EndObject();
  }

  // A nested object: body(JsonWriter&) writes its fields.
  template <class Body>
  JsonWriter& Object(std::string_view key, Body&& body) {
    Key(key).BeginObject();
    body(*this);
    return EndObject();
  }

  // The first error met so far (NaN, invalid raw JSON, misuse), or success.
  const Error& error() const { return err_; }

  // The encoded value: exactly one complete top-level value must have been
  // written. No line feed is appended.
  Result<std::string> Finish();

 private:
  enum class Frame : uint8_t { kObject, kArray };
  // Called before every value; writes the separator and checks placement.
  bool BeforeValue();
  void AfterValue();
  // Writes one value already encoded, at its place.
  JsonWriter& Put(std::string_view encoded);
  void Fail(std::string message);

  std::string out_;
  std::vector<Frame> stack_;
  bool need_comma_ = false;  // an element precedes in the open container
  bool have_key_ = false;    // inside an object, a key waits for its value
  bool done_ = false;        // the top-level value is complete
  bool indented_ = false;
  std::string prefix_;
  std::string indent_;
  Error err_;
};

// One value written by body, compact or indented (Go's Marshal and
// MarshalIndent).
template <class Body>
Result<std::string> Marshal(Body&& body) {
  JsonWriter w;
  body(w);
  return w.Finish();
}
template <class Body>
Result<std::string> MarshalIndent(Body&& body, std::string prefix = "", std::string indent = "  ") {
  JsonWriter w(std::move(prefix), std::move(indent));
  body(w);
  return w.Finish();
}

// A JSON text string the way Go writes it, quotes included.
std::string JsonQuote(std::string_view s);
// A float64 the way Go's encoder writes it (no check for NaN or infinities).
std::string JsonNumber(double v);

// Go's json.Compact (with HTML escaping, as Marshal applies to raw values)
// and json.Indent of a text holding exactly one JSON value.
Result<std::string> CompactJson(std::string_view src);
Result<std::string> IndentJson(std::string_view src, std::string_view prefix, std::string_view indent);

// Decodes the first JSON value of input and ignores what follows it (as Go's
// json.Decoder.Decode does). Empty or blank input fails with "EOF", input
// that ends inside the value with "unexpected EOF", anything else malformed
// with Go's "invalid character ..." messages. Invalid UTF-8 and lone
// surrogate escapes in texts become U+FFFD.
Result<nlohmann::json> ParseFirstJson(std::string_view input);

// Field readers for a record j (an object, or null which reads as empty).
// An absent key and a null value both give the zero value. A value of the
// wrong type fails with "json: cannot read key "k": expected text, got number".
Result<std::string> GetString(const nlohmann::json& j, std::string_view key);
Result<bool> GetBool(const nlohmann::json& j, std::string_view key);
Result<int64_t> GetInt64(const nlohmann::json& j, std::string_view key);
Result<uint64_t> GetUint64(const nlohmann::json& j, std::string_view key);
Result<double> GetDouble(const nlohmann::json& j, std::string_view key);
// RFC 3339 text; absent or null gives the zero time.
Result<base::Time> GetTime(const nlohmann::json& j, std::string_view key);
// A list of texts; absent or null gives an empty list, a null element "".
Result<std::vector<std::string>> GetStringList(const nlohmann::json& j, std::string_view key);
// An object of texts; absent or null gives an empty map, a null value "".
Result<std::map<std::string, std::string>> GetStringMap(const nlohmann::json& j, std::string_view key);
// A nested object or list, for records made of records: nullptr when the
// key is absent or null, an error when it holds another type.
Result<const nlohmann::json*> GetObject(const nlohmann::json& j, std::string_view key);
Result<const nlohmann::json*> GetList(const nlohmann::json& j, std::string_view key);

// Unwraps a field reader's result into *out and gives back its error, so that
// a record reads as one chain stopping at the first error:
//   (err = Take(GetString(j, "id"), &r.id)) || (err = Take(GetTime(j, "at"), &r.at));
template <class T>
Error Take(Result<T> r, T* out) {
  if (!r.ok()) return r.error();
  *out = std::move(r).value();
  return Error();
}

// The word the readers' errors use for a value's type: "text", "number",
// "boolean", "list", "object" or "null".
std::string_view JsonTypeName(const nlohmann::json& v);

}  // namespace cwent::base
