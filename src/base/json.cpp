#include "base/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value_stack.hpp>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::base {

namespace {

// sp: the storage of the parsed value.
Result<JsonValue> parseWith(std::string_view text, boost::json::storage_ptr sp) {
  boost::json::parser p;
  p.reset(std::move(sp));
  boost::system::error_code ec;
  const std::size_t consumed = p.write(text.data(), text.size(), ec);
  if (ec) return errorf("json: {}", DescribeJsonError(ec, text, consumed));
  return p.release();
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) { return parseWith(text, {}); }

namespace json_internal {

Error ReadInArena(std::string_view text, const std::function<Error(const JsonValue&)>& read) {
  // Not shared: the document's values then free nothing one by one.
  boost::json::monotonic_resource arena(text.size() * 2 + 1024);
  auto parsed = parseWith(text, &arena);
  if (!parsed) return parsed.error();
  return read(*parsed);
}

}  // namespace json_internal

namespace {

// The most arena buffer a reader keeps between texts; a larger text takes
// the rest from the heap and gives it back at the next text.
constexpr std::size_t kMaxKeptArena = 16u << 20;

boost::json::parse_options lineParseOptions() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  return opt;
}

}  // namespace

// The memory of one text's value: blocks of kArenaBlock bytes (one of its
// own for a larger allocation), handed out in order and dropped whole at
// the next text. Unlike a doubling arena, it holds at most one block more
// than the value needs, however large the text. The first blocks, up to
// kMaxKeptArena, are kept from text to text.
class JsonLineArena final : public boost::json::memory_resource {
 public:
  // Drops the blocks past those kept and starts over in the first.
  void Reset() {
    std::size_t kept = 0;
    std::size_t n = 0;
    while (n < blocks_.size() && kept + blocks_[n].size <= kMaxKeptArena) {
      kept += blocks_[n].size;
      ++n;
    }
    blocks_.resize(n);
    current_ = 0;
    used_ = 0;
  }

 private:
  static constexpr std::size_t kArenaBlock = 4u << 20;

  struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
  };

  void* do_allocate(std::size_t n, std::size_t align) override {
    for (;;) {
      if (current_ < blocks_.size()) {
        Block& b = blocks_[current_];
        const std::size_t at = (used_ + align - 1) & ~(align - 1);
        if (at <= b.size && n <= b.size - at) {
          used_ = at + n;
          return b.bytes.get() + at;
        }
        // The next kept block, if any, else a new one.
        ++current_;
        used_ = 0;
        if (current_ < blocks_.size()) continue;
      }
      // Blocks are aligned as operator new aligns, enough for any value.
      const std::size_t size = std::max(kArenaBlock, n + align);
      blocks_.push_back(Block{std::make_unique_for_overwrite<unsigned char[]>(size), size});
      current_ = blocks_.size() - 1;
      used_ = 0;
    }
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::vector<Block> blocks_;
  std::size_t current_ = 0;  // the block being filled
  std::size_t used_ = 0;     // its bytes handed out
};

}  // namespace orvane::base

// The values made in the arena free nothing one by one (its memory goes
// whole), so dropping a large value does not walk it.
template <>
struct boost::json::is_deallocate_trivial<orvane::base::JsonLineArena> : std::true_type {};

namespace orvane::base {

// The events of the parser turned into a value, as Boost.JSON's own
// parser does, except that a member whose key the filter refuses is read
// and dropped: its key and value, and everything inside the value.
struct FilteringHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit FilteringHandler(JsonLineReader::KeyFilter k) : keep(k) {}

  boost::json::value_stack st;
  JsonLineReader::KeyFilter keep;
  std::vector<std::size_t> counts;  // the kept entries of each open container
  std::string key;                  // the key being read
  std::size_t skipping = 0;         // open containers of a dropped value
  bool dropNext = false;            // the value after a refused key is dropped

  // Whether the value that begins here is kept.
  bool begin() {
    if (skipping > 0) return false;
    if (dropNext) {
      dropNext = false;
      return false;
    }
    return true;
  }
  void kept() {
    if (!counts.empty()) ++counts.back();
  }
  bool openContainer() {
    if (begin()) {
      counts.push_back(0);
    } else {
      ++skipping;
    }
    return true;
  }
  // The entries of the container that ends here, or none when it was
  // dropped.
  std::optional<std::size_t> closeContainer() {
    if (skipping > 0) {
      --skipping;
      return std::nullopt;
    }
    const std::size_t n = counts.back();
    counts.pop_back();
    return n;
  }

  using ec_t = boost::system::error_code;
  bool on_document_begin(ec_t&) {
    counts.clear();
    key.clear();
    skipping = 0;
    dropNext = false;
    return true;
  }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return openContainer(); }
  bool on_object_end(std::size_t, ec_t&) {
    if (auto n = closeContainer()) {
      st.push_object(*n);
      kept();
    }
    return true;
  }
  bool on_array_begin(ec_t&) { return openContainer(); }
  bool on_array_end(std::size_t, ec_t&) {
    if (auto n = closeContainer()) {
      st.push_array(*n);
      kept();
    }
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    if (skipping == 0) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
    if (skipping == 0) {
      key.append(s.data(), s.size());
      if (keep != nullptr && !keep(key, counts.size())) {
        dropNext = true;
      } else {
        st.push_key(key);
      }
    }
    key.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
    if (skipping == 0 && !dropNext) st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
    if (begin()) {
      st.push_string(s);
      kept();
    }
    return true;
  }
  bool on_number_part(boost::json::string_view, ec_t&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, ec_t&) {
    if (begin()) {
      st.push_int64(v);
      kept();
    }
    return true;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, ec_t&) {
    if (begin()) {
      st.push_uint64(v);
      kept();
    }
    return true;
  }
  bool on_double(double v, boost::json::string_view, ec_t&) {
    if (begin()) {
      st.push_double(v);
      kept();
    }
    return true;
  }
  bool on_bool(bool v, ec_t&) {
    if (begin()) {
      st.push_bool(v);
      kept();
    }
    return true;
  }
  bool on_null(ec_t&) {
    if (begin()) {
      st.push_null();
      kept();
    }
    return true;
  }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }
};

struct JsonLineReader::Impl {
  explicit Impl(KeyFilter keep) : parser(lineParseOptions(), keep) {}

  JsonLineArena arena;
  boost::json::basic_parser<FilteringHandler> parser;
  // Empty until a text parsed. Held in an optional so that a new value
  // takes its own storage; assigning to a value would copy the new one
  // into the storage of the old.
  std::optional<JsonValue> value;
  const JsonValue null;
};

JsonLineReader::JsonLineReader(KeyFilter keep) : impl_(std::make_unique<Impl>(keep)) {}
JsonLineReader::~JsonLineReader() = default;

Error JsonLineReader::Parse(std::string_view text) {
  Impl& m = *impl_;
  // Everything that points into the arena goes before its memory does.
  m.value.reset();
  m.parser.reset();
  m.parser.handler().st.reset();
  m.arena.Reset();
  // The arena outlives every value made in it; nothing owns it through
  // the storage pointer.
  m.parser.handler().st.reset(boost::json::storage_ptr(&m.arena));
  boost::system::error_code ec;
  std::size_t consumed = m.parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && consumed < text.size()) ec = boost::json::error::extra_data;
  if (ec) return errorf("json: {}", DescribeJsonError(ec, text, consumed));
  m.value.emplace(m.parser.handler().st.release());
  return Error();
}

const JsonValue& JsonLineReader::value() const {
  return impl_->value ? *impl_->value : impl_->null;
}

const Error kErrJsonIncomplete = Error::Sentinel("unexpected end of input");

Result<JsonValue> ParseJsonPrefix(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  std::size_t consumed = p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) {
    consumed = text.size();
    p.finish(ec);
  }
  if (ec == boost::json::error::incomplete) return kErrJsonIncomplete;
  if (ec) return Error::New(DescribeJsonError(ec, text, consumed));
  return p.release();
}

const Error kErrJsonDuplicateMember = Error::Sentinel("duplicate object member");

namespace {

// The events of the parser turned into a value, as Boost.JSON's own parser
// does, with every open container remembered: an object's member names so
// far, to refuse a repeat, and its kind, to name a closing bracket of the
// other kind. A fault of its own is kept in fault; the parser then stops.
struct UniqueMemberHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  struct Open {
    bool object = false;
    std::unordered_set<std::string> names;  // an object's member names so far
  };

  explicit UniqueMemberHandler(std::size_t depth) : maxDepth(depth) {}

  boost::json::value_stack st;
  std::size_t maxDepth;
  std::vector<Open> open;
  std::string key;  // the member name being read
  Error fault;

  using ec_t = boost::system::error_code;
  // Whether a value may begin at the current depth.
  bool valueHere(ec_t& ec) {
    if (open.size() <= maxDepth) return true;
    fault = errorf("JSON nesting exceeds {} levels", maxDepth);
    ec = boost::json::error::too_deep;
    return false;
  }
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t& ec) {
    if (!valueHere(ec)) return false;
    open.push_back(Open{true, {}});
    return true;
  }
  bool on_object_end(std::size_t n, ec_t&) {
    open.pop_back();
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t& ec) {
    if (!valueHere(ec)) return false;
    open.push_back(Open{false, {}});
    return true;
  }
  bool on_array_end(std::size_t n, ec_t&) {
    open.pop_back();
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t& ec) {
    key.append(s.data(), s.size());
    if (!open.back().names.insert(key).second) {
      fault = kErrJsonDuplicateMember;
      ec = boost::json::error::syntax;
      return false;
    }
    st.push_key(key);
    key.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t& ec) {
    if (!valueHere(ec)) return false;
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t& ec) {
    if (!valueHere(ec)) return false;
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view, ec_t& ec) { return valueHere(ec); }
  bool on_int64(std::int64_t v, boost::json::string_view, ec_t& ec) {
    if (!valueHere(ec)) return false;
    st.push_int64(v);
    return true;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, ec_t& ec) {
    if (!valueHere(ec)) return false;
    st.push_uint64(v);
    return true;
  }
  bool on_double(double v, boost::json::string_view, ec_t& ec) {
    if (!valueHere(ec)) return false;
    st.push_double(v);
    return true;
  }
  bool on_bool(bool v, ec_t& ec) {
    if (!valueHere(ec)) return false;
    st.push_bool(v);
    return true;
  }
  bool on_null(ec_t& ec) {
    if (!valueHere(ec)) return false;
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }
};

// The words for a closing bracket at which the parser stopped, when it is
// one that closes nothing or the other kind of container; empty otherwise.
std::string_view misplacedCloser(const std::vector<UniqueMemberHandler::Open>& open, char c) {
  if (c != ']' && c != '}') return {};
  if (open.empty()) return "unexpected JSON delimiter";
  if (open.back().object && c == ']') return "object is not terminated";
  if (!open.back().object && c == '}') return "array is not terminated";
  return {};
}

}  // namespace

Result<JsonPrefix> ParseJsonPrefixUnique(std::string_view text, std::size_t maxDepth) {
  boost::json::parse_options opt;
  // The handler refuses a value deeper than maxDepth before the parser's
  // own limit is reached.
  opt.max_depth = maxDepth + 2;
  boost::json::basic_parser<UniqueMemberHandler> p(opt, maxDepth);
  p.handler().st.reset();
  boost::system::error_code ec;
  const std::size_t consumed = p.write_some(false, text.data(), text.size(), ec);
  UniqueMemberHandler& h = p.handler();
  if (h.fault) return h.fault;
  if (ec == boost::json::error::incomplete) return kErrJsonIncomplete;
  if (ec == boost::json::error::syntax && consumed < text.size()) {
    const std::string_view words = misplacedCloser(h.open, text[consumed]);
    if (!words.empty()) return Error::New(std::string(words));
  }
  if (ec) return Error::New(DescribeJsonError(ec, text, consumed));
  return JsonPrefix{h.st.release(), consumed};
}

namespace {

// Whether the bytes of text before at leave a string open, and whether the
// last of them began an escape. Those bytes were accepted by the parser, so
// telling strings apart by their quotes is exact.
struct LexState {
  bool inString = false;
  bool inEscape = false;
};

LexState lexStateAt(std::string_view text, std::size_t at) {
  LexState st;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    const char c = text[i];
    if (!st.inString) {
      if (c == '"') st.inString = true;
      continue;
    }
    if (st.inEscape) {
      st.inEscape = false;
    } else if (c == '\\') {
      st.inEscape = true;
    } else if (c == '"') {
      st.inString = false;
    }
  }
  return st;
}

// Whether the bytes from at start with one valid UTF-8 sequence.
bool validUtf8At(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  return IsValidUtf8(text.substr(at, len));
}

std::string describeSyntaxError(std::string_view text, std::size_t at) {
  if (at >= text.size()) return "unexpected end of input";
  const auto b = static_cast<unsigned char>(text[at]);
  const LexState st = lexStateAt(text, at);
  if (st.inString) {
    if (st.inEscape) return "invalid escape in a string";
    if (b < 0x20) return "control character in a string";
    if (b >= 0x80) return "invalid UTF-8 in a string";
    // The parser stops right after a \u escape whose surrogate has no pair.
    if (at >= 6 && text[at - 6] == '\\' && text[at - 5] == 'u') {
      return "unpaired UTF-16 surrogate in a \\u escape";
    }
    return fmt::format("syntax error in a string at byte {}", at);
  }
  if (b >= 0x80 && !validUtf8At(text, at)) return "invalid UTF-8";
  return fmt::format("syntax error at byte {}", at);
}

}  // namespace

std::string DescribeJsonError(const boost::system::error_code& ec, std::string_view text,
                              std::size_t consumed) {
  using boost::json::error;
  if (ec == error::syntax) return describeSyntaxError(text, consumed);
  if (ec == error::too_deep) {
    return fmt::format("nesting deeper than {} levels", boost::json::parse_options{}.max_depth);
  }
  if (ec == error::incomplete) return "unexpected end of input";
  if (ec == error::extra_data) return fmt::format("data after the value at byte {}", consumed);
  if (ec == error::exponent_overflow) return "number exponent too large";
  if (ec == error::expected_hex_digit) return "invalid \\u escape: expected a hex digit";
  if (ec == error::expected_utf16_escape || ec == error::illegal_leading_surrogate ||
      ec == error::illegal_trailing_surrogate) {
    return "unpaired UTF-16 surrogate in a \\u escape";
  }
  if (ec == error::object_too_large) return "object too large";
  if (ec == error::array_too_large) return "array too large";
  if (ec == error::key_too_large) return "member name too long";
  if (ec == error::string_too_large) return "string too long";
  return ec.message();
}

std::string SerializeJson(const JsonValue& v) { return boost::json::serialize(v); }

std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or list stays whole.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string FormatJsonFloat(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof(buf), v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-7": one exponent digit when the second is enough.
    std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_element_.push_back(false);
}

void JsonWriter::EndObject() {
  has_element_.pop_back();
  out_.push_back('}');
}

void JsonWriter::ReopenObject() {
  if (out_.empty() || out_.back() != '}') return;
  out_.pop_back();
  has_element_.push_back(out_.back() != '{');
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_element_.push_back(false);
}

void JsonWriter::EndArray() {
  has_element_.pop_back();
  out_.push_back(']');
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  WriteEscaped(key);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  WriteEscaped(s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  out_ += FormatJsonFloat(v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  if (json.empty()) {
    out_ += "null";
  } else {
    out_.append(json);
  }
}

void JsonWriter::Value(const JsonValue& v) { WriteValue(v, true); }
void JsonWriter::ValueOrdered(const JsonValue& v) { WriteValue(v, false); }

void JsonWriter::WriteValue(const JsonValue& v, bool sorted) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      Double(v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      String(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      BeginArray();
      for (const auto& item : v.get_array()) WriteValue(item, sorted);
      EndArray();
      break;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      BeginObject();
      if (sorted) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
        for (const auto* kv : members) {
          Key(std::string_view(kv->key().data(), kv->key().size()));
          WriteValue(kv->value(), sorted);
        }
      } else {
        for (const auto& kv : obj) {
          Key(std::string_view(kv.key().data(), kv.key().size()));
          WriteValue(kv.value(), sorted);
        }
      }
      EndObject();
      break;
    }
  }
}

namespace {

// What each byte asks of the escaper: kPlain bytes are copied as they are,
// kHtml ones too unless HTML escaping is on, kLead bytes begin a multi-byte
// sequence, the others are written as escapes.
enum EscapeClass : unsigned char { kPlain, kHtml, kLead, kEscape };

constexpr std::array<unsigned char, 256> escapeClasses() {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = kHtml;
  t['>'] = kHtml;
  t['&'] = kHtml;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kLead;
  return t;
}
constexpr std::array<unsigned char, 256> kEscapeClass = escapeClasses();

// The escape of a byte below 0x80 that is not copied.
void appendAsciiEscape(std::string& out, unsigned char b, bool hexControls) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
    case '\f':
      if (hexControls) break;
      out += b == '\b' ? "\\b" : "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

void JsonWriter::WriteEscaped(std::string_view s) {
  // The text and its quotes fit unless something needs an escape.
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // The plain run from start to i (ASCII that needs no escape, and whole
  // valid UTF-8 characters other than U+2028 and U+2029) goes out in one
  // append when something else, or the end, is reached.
  const unsigned char copied = escape_html_ ? kPlain : kHtml;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char cls = kEscapeClass[p[i]];
    if (cls <= copied) {
      ++i;
      continue;
    }
    if (cls == kLead) {
      const Rune r = DecodeRune(s, i);
      if (!(r.cp == kReplacementChar && r.len == 1) && r.cp != 0x2028 && r.cp != 0x2029) {
        i += r.len;
        continue;
      }
      out_.append(s.data() + start, i - start);
      if (r.len == 1) {
        out_ += "\\ufffd";
      } else {
        out_ += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      }
      i += r.len;
      start = i;
      continue;
    }
    out_.append(s.data() + start, i - start);
    appendAsciiEscape(out_, p[i], hex_controls_);
    ++i;
    start = i;
  }
  out_.append(s.data() + start, n - start);
  out_.push_back('"');
}

// --- decoding ---

namespace {

const JsonValue* Find(const JsonObject& obj, std::string_view key) {
  auto it = obj.find(boost::json::string_view(key.data(), key.size()));
  if (it == obj.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

Error TypeError(std::string_view key, std::string_view want) {
  return errorf("json: member {} is not {}", key, want);
}

}  // namespace

JsonObject FoldMemberNames(const JsonObject& obj, std::initializer_list<std::string_view> names) {
  JsonObject out;
  for (const auto& kv : obj) {
    std::string_view key = kv.key();
    for (std::string_view name : names) {
      if (key != name && key.size() == name.size() && HasPrefixFold(key, name) &&
          !obj.contains(name)) {
        key = name;
        break;
      }
    }
    out[key] = kv.value();
  }
  return out;
}

Error ReadMember(const JsonObject& obj, std::string_view key, std::string& out) {
  const JsonValue* v = Find(obj, key);
  if (!v) return Error();
  if (!v->is_string()) return TypeError(key, "a string");
  out.assign(v->get_string().data(), v->get_string().size());
  return Error();
}

Error ReadMember(const JsonObject& obj, std::string_view key, int64_t& out) {
  const JsonValue* v = Find(obj, key);
  if (!v) return Error();
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
  } else if (v->is_double() && std::trunc(v->get_double()) == v->get_double() &&
             std::fabs(v->get_double()) < 9.2e18) {
    out = static_cast<int64_t>(v->get_double());
  } else {
    return TypeError(key, "an integer");
  }
  return Error();
}

Error ReadMember(const JsonObject& obj, std::string_view key, double& out) {
  const JsonValue* v = Find(obj, key);
  if (!v) return Error();
  if (!v->is_number()) return TypeError(key, "a number");
  out = v->to_number<double>();
  return Error();
}

Error ReadMember(const JsonObject& obj, std::string_view key, std::optional<double>& out) {
  const JsonValue* v = Find(obj, key);
  if (!v) return Error();
  if (!v->is_number()) return TypeError(key, "a number");
  out = v->to_number<double>();
  return Error();
}

Error ReadMember(const JsonObject& obj, std::string_view key, bool& out) {
  const JsonValue* v = Find(obj, key);
  if (!v) return Error();
  if (!v->is_bool()) return TypeError(key, "a boolean");
  out = v->get_bool();
  return Error();
}

Error ReadMember(const JsonObject& obj, std::string_view key, Time& out) {
  const JsonValue* v = Find(obj, key);
  if (!v) return Error();
  if (!v->is_string()) return TypeError(key, "a time");
  auto t = ParseRFC3339(std::string_view(v->get_string().data(), v->get_string().size()));
  if (!t) return wrap(t.error(), key);
  out = *t;
  return Error();
}

Error ReadMember(const JsonObject& obj, std::string_view key, std::optional<Time>& out) {
  Time t;
  const JsonValue* v = Find(obj, key);
  if (!v) return Error();
  if (auto err = ReadMember(obj, key, t)) return err;
  out = t;
  return Error();
}

Error ReadMember(const JsonObject& obj, std::string_view key, JsonObject& out) {
  const JsonValue* v = Find(obj, key);
  if (!v) return Error();
  if (!v->is_object()) return TypeError(key, "an object");
  out = v->get_object();
  return Error();
}

Error ReadMember(const JsonObject& obj, std::string_view key, RawJson& out) {
  auto it = obj.find(boost::json::string_view(key.data(), key.size()));
  if (it == obj.end()) return Error();
  // Re-encode the parsed value in its own member order, as it arrived.
  JsonWriter w(false);
  w.ValueOrdered(it->value());
  out.text = w.Take();
  return Error();
}

Error ReadMember(const JsonObject& obj, std::string_view key, std::vector<std::string>& out) {
  const JsonValue* v = Find(obj, key);
  if (!v) return Error();
  if (!v->is_array()) return TypeError(key, "a list");
  std::vector<std::string> items;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return TypeError(key, "a list of strings");
    items.emplace_back(item.get_string().data(), item.get_string().size());
  }
  out = std::move(items);
  return Error();
}

}  // namespace orvane::base
