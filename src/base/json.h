// JSON: parsing through Boost.JSON and one writer of our own that produces the
// exact bytes the API and stored JSON rely on.
//
// Writer rules: members in the order written (records declare their order);
// JSON objects held as values (maps) are written with keys in ascending byte
// order; "<", ">", "&", U+2028 and U+2029 are escaped as \u003c, \u003e,
// \u0026, \u2028, \u2029 unless HTML escaping is switched off; invalid UTF-8
// is written as U+FFFD; floats use the shortest text that reads back to the
// same double, in plain decimal between 1e-6 and 1e21 and with an exponent
// ("1e+21", "1e-7") outside; NaN and infinities are written as null.
//
// Records encode themselves through a free function found by argument-
// dependent lookup:  void WriteJSON(base::JsonWriter&, const Record&);
// and decode through:  base::Error ReadJSON(const base::JsonValue&, Record&);
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace orvane::base {

using JsonValue = boost::json::value;
using JsonObject = boost::json::object;
using JsonArray = boost::json::array;

// A member whose JSON text is kept byte for byte. Empty means absent.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Parses text as one JSON value ("json: ..." errors, the rest of the message
// as DescribeJsonError gives it).
Result<JsonValue> ParseJson(std::string_view text);

// The error of ParseJsonPrefix for a text that ends inside its value
// ("unexpected end of input").
extern const Error kErrJsonIncomplete;

// Parses the JSON value at the start of text as a stream reader takes it:
// the value ends with its own last byte and whatever follows is not read.
// Fails with kErrJsonIncomplete when text ends inside the value, else with
// DescribeJsonError's words (no "json: " prefix).
Result<JsonValue> ParseJsonPrefix(std::string_view text);

// The value at the start of a text and the offset of the first byte that
// follows it.
struct JsonPrefix {
  JsonValue value;
  std::size_t end = 0;
};

// The error of ParseJsonPrefixUnique for an object that names one member
// twice ("duplicate object member").
extern const Error kErrJsonDuplicateMember;

// Parses the JSON value at the start of text as ParseJsonPrefix does, for
// readers that take nothing ambiguous: an object that names one member
// twice, at any depth, fails with kErrJsonDuplicateMember; a value inside
// more than maxDepth containers (the text's own value is inside none) fails
// with "JSON nesting exceeds <maxDepth> levels"; a closing bracket of the
// other kind than the innermost open container fails with "array is not
// terminated" or "object is not terminated", and one with no container
// open with "unexpected JSON delimiter". A text that ends inside the value
// fails with kErrJsonIncomplete, any other fault with DescribeJsonError's
// words (no "json: " prefix). What follows the value is not read.
Result<JsonPrefix> ParseJsonPrefixUnique(std::string_view text, std::size_t maxDepth);

// What is wrong with text, in words for the sender, when a Boost.JSON parser
// refused it with ec after taking its first consumed bytes: "nesting deeper
// than 32 levels", "invalid UTF-8 in a string", "control character in a
// string", "unexpected end of input", "syntax error at byte 7", ... Boost
// reports most of these as one syntax error; the bytes at the point where
// it stopped tell them apart.
std::string DescribeJsonError(const boost::system::error_code& ec, std::string_view text,
                              std::size_t consumed);

// The value in Boost.JSON's own compact text: members in their stored order,
// strings escaped only where JSON requires it, doubles in its exponent form.
// For text that only JSON readers such as SQLite's json functions consume;
// JsonWriter gives the bytes the API and stored records rely on.
std::string SerializeJson(const JsonValue& v);

// How the writer escapes the control characters other than \n, \r and \t:
// kShort writes \b and \f by name and the rest as \u00XX, kHex writes every
// one of them as \u00XX (the form of Go's encoding/json before 1.22).
enum class JsonControlEscapes { kShort, kHex };

class JsonWriter {
 public:
  explicit JsonWriter(bool escape_html = true,
                      JsonControlEscapes controls = JsonControlEscapes::kShort)
      : escape_html_(escape_html), hex_controls_(controls == JsonControlEscapes::kHex) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Writes json verbatim; "null" when it is empty.
  void Raw(std::string_view json);
  // A parsed value; objects with their keys sorted (map semantics).
  void Value(const JsonValue& v);
  // A parsed value keeping each object's own member order.
  void ValueOrdered(const JsonValue& v);

  // Generic value dispatch: strings, numbers, booleans, Time (RFC 3339 with
  // trimmed fraction), JsonValue/JsonObject, RawJson, optional (null when
  // absent), vector (null when empty, the form of a list never set), maps with
  // string keys (sorted), and records through WriteJSON.
  template <typename T>
  void Write(const T& v);

  // A member that is always written.
  template <typename T>
  void Member(std::string_view key, const T& v) {
    Key(key);
    Write(v);
  }
  // A member left out when it holds the empty text, 0, false, an absent
  // optional, an empty list or an empty object.
  template <typename T>
  void MemberOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmptyValue(v)) Member(key, v);
  }
  // A list member written as [] when empty (for lists the API always fills).
  template <typename T>
  void MemberArray(std::string_view key, const std::vector<T>& v) {
    Key(key);
    BeginArray();
    for (const auto& item : v) Write(item);
    EndArray();
  }

  // Makes room for bytes more of text, so that an answer whose size is
  // known ahead is written without growing the buffer.
  void Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  // Takes back the closing brace of the object just written, so that more
  // members follow its own before EndObject closes it again.
  void ReopenObject();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  template <typename T>
  static bool IsEmptyValue(const T& v);

 private:
  void BeforeValue();
  void WriteEscaped(std::string_view s);
  void WriteValue(const JsonValue& v, bool sorted);

  std::string out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
  bool escape_html_;
  bool hex_controls_;
};

// Encodes any writable value to JSON text.
template <typename T>
std::string ToJSON(const T& v, bool escape_html = true) {
  JsonWriter w(escape_html);
  w.Write(v);
  return w.Take();
}

// Shortest round-trip text of a float in the writer's form.
std::string FormatJsonFloat(double v);

// Compact JSON text (the writer's output) indented by two spaces per level,
// with ": " after keys and "[]" and "{}" kept whole. Reading it back gives
// the same values.
std::string IndentJSON(std::string_view compact);

// Parses one JSON text after another (the lines of a dump) with one parser
// and one arena kept from text to text: the arena's first blocks (up to
// 16 MiB) are reused whole, so a steady stream of lines allocates next to
// nothing, and a large text takes blocks of a few MiB, at most one more
// than its value needs. Invalid UTF-8 inside strings is kept as it came
// instead of refusing the text. A key filter keeps out of the value every
// member whose key it refuses (its value is checked as JSON and dropped),
// so a text's value holds only what its reader reads. Owned by one thread.
class JsonLineReader {
 public:
  // Whether the member of key, in an object depth containers deep (1 for
  // the text's own object), goes into the value.
  using KeyFilter = bool (*)(std::string_view key, std::size_t depth);

  // Without a filter every member is kept.
  explicit JsonLineReader(KeyFilter keep = nullptr);
  ~JsonLineReader();
  JsonLineReader(const JsonLineReader&) = delete;
  JsonLineReader& operator=(const JsonLineReader&) = delete;

  // Parses text as one JSON value ("json: ..." errors as ParseJson gives
  // them). The value of the previous text ends here.
  Error Parse(std::string_view text);
  // The value of the last Parse, valid until the next Parse or the
  // reader's end; null when that Parse failed or before the first.
  const JsonValue& value() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- decoding helpers ---
// Each Read* stores the member when present with the right type and returns
// an error naming the member when it has another type. A missing member or a
// null leaves `out` unchanged.
Error ReadMember(const JsonObject& obj, std::string_view key, std::string& out);
Error ReadMember(const JsonObject& obj, std::string_view key, int64_t& out);
Error ReadMember(const JsonObject& obj, std::string_view key, double& out);
Error ReadMember(const JsonObject& obj, std::string_view key, bool& out);
Error ReadMember(const JsonObject& obj, std::string_view key, Time& out);
Error ReadMember(const JsonObject& obj, std::string_view key, std::optional<Time>& out);
Error ReadMember(const JsonObject& obj, std::string_view key, std::optional<double>& out);
Error ReadMember(const JsonObject& obj, std::string_view key, JsonObject& out);
Error ReadMember(const JsonObject& obj, std::string_view key, RawJson& out);
Error ReadMember(const JsonObject& obj, std::string_view key, std::vector<std::string>& out);

// obj with every member whose name equals one of names ignoring ASCII case
// renamed to that name (an exact name present wins), so that the member
// readers above match a document without regard to the case of its names.
JsonObject FoldMemberNames(const JsonObject& obj, std::initializer_list<std::string_view> names);

// A list of records decoded with ReadJSON.
template <typename T>
Error ReadMemberList(const JsonObject& obj, std::string_view key, std::vector<T>& out);
// One record decoded with ReadJSON.
template <typename T>
Error ReadMemberRecord(const JsonObject& obj, std::string_view key, T& out);
template <typename T>
Error ReadMemberRecord(const JsonObject& obj, std::string_view key, std::optional<T>& out);

// Parses text and decodes one record.
template <typename T>
Error FromJSON(std::string_view text, T& out);
// The same, faster for a large document: it is parsed into one arena that
// is dropped whole on return. Only for records that keep no JSON value of
// their own (a value copied out of the document would point into the
// dropped arena); their texts and numbers are copies.
template <typename T>
Error FromJSONInArena(std::string_view text, T& out);

namespace json_internal {
// Parses text into an arena and hands the value to read; the arena ends
// when read returns.
Error ReadInArena(std::string_view text, const std::function<Error(const JsonValue&)>& read);
}  // namespace json_internal

// --- template implementation ---
namespace json_internal {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
}  // namespace json_internal

template <typename T>
void JsonWriter::Write(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    Bool(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    String(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Time>) {
    String(v.FormatRFC3339Nano());
  } else if constexpr (std::is_same_v<U, JsonValue>) {
    Value(v);
  } else if constexpr (std::is_same_v<U, JsonObject>) {
    WriteValue(JsonValue(v), true);
  } else if constexpr (std::is_same_v<U, JsonArray>) {
    WriteValue(JsonValue(v), true);
  } else if constexpr (std::is_same_v<U, RawJson>) {
    Raw(v.text);
  } else if constexpr (json_internal::IsOptional<U>::value) {
    if (v.has_value()) {
      Write(*v);
    } else {
      Null();
    }
  } else if constexpr (json_internal::IsVector<U>::value) {
    if (v.empty()) {
      Null();
      return;
    }
    BeginArray();
    for (const auto& item : v) Write(item);
    EndArray();
  } else if constexpr (json_internal::IsStringMap<U>::value) {
    BeginObject();
    for (const auto& [k, item] : v) {
      Key(k);
      Write(item);
    }
    EndObject();
  } else {
    WriteJSON(*this, v);
  }
}

template <typename T>
bool JsonWriter::IsEmptyValue(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_arithmetic_v<U>) {
    return v == U{};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_same_v<U, JsonValue>) {
    return v.is_null() || (v.is_object() && v.get_object().empty()) ||
           (v.is_array() && v.get_array().empty()) || (v.is_string() && v.get_string().empty());
  } else if constexpr (std::is_same_v<U, JsonObject> || std::is_same_v<U, JsonArray> ||
                       std::is_same_v<U, RawJson> || json_internal::IsVector<U>::value ||
                       json_internal::IsStringMap<U>::value) {
    return v.empty();
  } else if constexpr (json_internal::IsOptional<U>::value) {
    return !v.has_value();
  } else {
    static_assert(sizeof(U) == 0, "no empty form for this type");
    return false;
  }
}

template <typename T>
Error ReadMemberList(const JsonObject& obj, std::string_view key, std::vector<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return Error();
  if (!it->value().is_array()) return errorf("json: member {} is not a list", key);
  std::vector<T> items;
  for (const auto& v : it->value().get_array()) {
    T item{};
    if (auto err = ReadJSON(v, item)) return wrap(err, key);
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Error();
}

template <typename T>
Error ReadMemberRecord(const JsonObject& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return Error();
  return wrap(ReadJSON(it->value(), out), key);
}

template <typename T>
Error ReadMemberRecord(const JsonObject& obj, std::string_view key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return Error();
  T item{};
  if (auto err = ReadJSON(it->value(), item)) return wrap(err, key);
  out = std::move(item);
  return Error();
}

template <typename T>
Error FromJSON(std::string_view text, T& out) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  return ReadJSON(*parsed, out);
}

template <typename T>
Error FromJSONInArena(std::string_view text, T& out) {
  return json_internal::ReadInArena(text, [&out](const JsonValue& v) { return ReadJSON(v, out); });
}

}  // namespace orvane::base
