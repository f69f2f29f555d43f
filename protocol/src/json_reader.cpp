#include "protocol/json_reader.hpp"

#include "protocol/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/core.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace lab::proto::json {

// Builds the node tree from the tokenizer's events. The tokenizer runs
// iteratively (no recursion on the C++ stack) and stops at the end of the
// root value; Tell() gives the offset of the event's last character (after
// a scalar, at an unconsumed bracket).
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  TreeBuilder(Document& doc, const rapidjson::MemoryStream& in, const TagRule* tag)
      : doc_(doc), in_(in), tag_(tag) {}

  bool Null() { return scalar(Node{.type = NodeType::Null}); }
  bool Bool(bool b) { return scalar(Node{.type = NodeType::Bool, .boolean = b}); }
  bool Int(int v) { return Int64(v); }
  bool Uint(unsigned v) { return Uint64(v); }
  bool Int64(std::int64_t v) {
    if (v >= 0) return Uint64(static_cast<std::uint64_t>(v));
    Node n{.type = NodeType::SInt};
    n.sint = v;
    return scalar(n);
  }
  bool Uint64(std::uint64_t v) {
    Node n{.type = NodeType::UInt};
    n.uint = v;
    return scalar(n);
  }
  bool Double(double v) {
    Node n{.type = NodeType::Double};
    n.real = v;
    return scalar(n);
  }
  // The tokenizer checks a number's syntax and hands over its text; the value
  // is read here with the standard library, which rounds correctly (the
  // tokenizer's own full-precision path misbehaves on a zero significand with
  // a large exponent).
  bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
    const std::string_view text(s, length);
    const char* end = s + length;
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (text.front() == '-') {
        std::int64_t v = 0;
        if (std::from_chars(s, end, v).ec == std::errc()) return Int64(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(s, end, v).ec == std::errc()) return Uint64(v);
      }
      // Beyond 64 bits: read as a floating point number, marked so that an
      // integer field calls it an integer out of range.
      double v = 0;
      std::from_chars(s, end, v);
      Node n{.type = NodeType::Double, .wide_integer = true, .count = length};
      n.real = v;
      return scalar(n);
    }
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s, end, v);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(text)) return stop(in_.Tell() - length, "number out of range");
      v = text.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != end) {
      return stop(in_.Tell() - length, "invalid number");
    }
    return Double(v);
  }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    if (!utf8_valid(std::string_view(s, length)))
      return stop(lone_surrogate_at(), "lone surrogate in hex escape");
    return scalar(string_node(s, length));
  }

  bool Key(const char* s, rapidjson::SizeType length, bool) {
    if (!utf8_valid(std::string_view(s, length)))
      return stop(lone_surrogate_at(), "lone surrogate in hex escape");
    Node key = string_node(s, length);
    key.last = last_char();
    key.next = index() + 1;
    doc_.nodes_[open_[depth_ - 1]].count++;
    if (tag_ != nullptr && depth_ == 1 && std::string_view(s, length) == tag_->key) {
      if (tag_seen_) return stop(key.last, duplicate_field(tag_->key));
      tag_seen_ = true;
      tag_next_ = true;
    }
    doc_.nodes_.push_back(key);
    return true;
  }

  bool StartObject() { return open(NodeType::Object); }
  bool StartArray() { return open(NodeType::Array); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  const std::string& message() const { return message_; }
  std::size_t error_at() const { return error_at_; }

 private:
  std::uint32_t index() const { return static_cast<std::uint32_t>(doc_.nodes_.size()); }
  // Offset of the last character of a scalar just read.
  std::uint32_t last_char() const { return static_cast<std::uint32_t>(in_.Tell() - 1); }

  Node string_node(const char* s, rapidjson::SizeType length) {
    Node n{.type = NodeType::String, .count = length};
    n.str = static_cast<std::uint32_t>(doc_.arena_.size());
    doc_.arena_.append(s, length);
    return n;
  }

  // The raw bytes are checked by the tokenizer, so a decoded string that is
  // not UTF-8 came from an escape of a low surrogate with no high one before
  // it (the tokenizer refuses the other lone half itself). Its place: walk
  // the string just read, from its opening quote, to that escape.
  std::size_t lone_surrogate_at() const {
    const std::string_view text = doc_.text();
    std::size_t close = std::min<std::size_t>(in_.Tell(), text.size());
    while (close > 0 && text[close - 1] != '"') --close;  // past the closing quote
    std::size_t open = close - 1;
    for (;;) {  // back to an opening quote that no backslash escapes
      open = text.rfind('"', open - 1);
      std::size_t slashes = 0;
      while (open > slashes && text[open - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    auto hex = [&](std::size_t at) {
      unsigned v = 0;
      std::from_chars(text.data() + at, text.data() + at + 4, v, 16);
      return v;
    };
    for (std::size_t i = open + 1; i + 1 < close; ++i) {
      if (text[i] != '\\') continue;
      if (text[i + 1] != 'u') {
        ++i;
        continue;
      }
      const unsigned unit = hex(i + 2);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        i += 11;  // its low half follows; the tokenizer checked that
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return i;
      } else {
        i += 5;
      }
    }
    return close - 1;
  }

  // Counts a value in its array and says whether it is the root's tag.
  bool begin_value() {
    if (depth_ == 0) return false;
    Node& parent = doc_.nodes_[open_[depth_ - 1]];
    if (parent.type == NodeType::Array) {
      parent.count++;
      return tag_ != nullptr && depth_ == 1 && parent.count == 1;
    }
    const bool is_tag = tag_next_;
    tag_next_ = false;
    return is_tag;
  }

  bool scalar(Node n) {
    const bool is_tag = begin_value();
    n.last = last_char();
    n.next = index() + 1;
    doc_.nodes_.push_back(n);
    if (is_tag) {
      if (n.type != NodeType::String) {
        return stop(n.last, invalid_type(unexpected(doc_, n), "variant identifier"));
      }
      const std::string_view name = doc_.string(n);
      if (std::find(tag_->names.begin(), tag_->names.end(), name) == tag_->names.end()) {
        return stop(n.last, unknown_variant(name, tag_->names));
      }
    }
    return true;
  }

  bool open(NodeType type) {
    const auto at = static_cast<std::uint32_t>(in_.Tell());
    const bool is_tag = begin_value();
    if (depth_ == MAX_DEPTH) return stop(at, "recursion limit exceeded");
    if (is_tag) {
      return stop(
          at, invalid_type(type == NodeType::Object ? "map" : "sequence", "variant identifier"));
    }
    open_[depth_++] = index();
    doc_.nodes_.push_back(Node{.type = type});
    return true;
  }

  bool close() {
    Node& n = doc_.nodes_[open_[--depth_]];
    n.last = static_cast<std::uint32_t>(in_.Tell());
    n.next = index();
    return true;
  }

  // For a number the standard library found out of range: whether it is too
  // large (rather than too close to zero), from the place of its first
  // non-zero digit and its exponent.
  static bool overflows(std::string_view text) {
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::size_t i = e + 1;
      bool negative = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
      for (; i < text.size(); ++i) {
        exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
      }
      if (negative) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;
    // Decimal place of the first non-zero digit: 0 for units, -1 for tenths.
    const long long place = first < point ? static_cast<long long>(point - first) - 1
                                          : -static_cast<long long>(first - point);
    return place + exponent > 0;
  }

  bool stop(std::size_t at, std::string message) {
    error_at_ = at;
    message_ = std::move(message);
    return false;
  }

  Document& doc_;
  const rapidjson::MemoryStream& in_;
  const TagRule* tag_;
  std::array<std::uint32_t, MAX_DEPTH> open_{};
  std::size_t depth_ = 0;
  bool tag_seen_ = false;
  bool tag_next_ = false;
  std::string message_;
  std::size_t error_at_ = 0;
};

namespace {

// The tokenizer's own refusals, worded for people.
std::string syntax_message(rapidjson::ParseErrorCode code, std::string_view text, std::size_t at) {
  const bool at_end = at >= text.size();
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty: return "EOF while parsing a value";
    case rapidjson::kParseErrorDocumentRootNotSingular: return "trailing characters";
    case rapidjson::kParseErrorValueInvalid:
      return at_end ? "EOF while parsing a value" : "expected value";
    case rapidjson::kParseErrorObjectMissName:
      return at_end ? "EOF while parsing an object" : "key must be a string";
    case rapidjson::kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "invalid escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return "lone surrogate in hex escape";
    case rapidjson::kParseErrorStringEscapeInvalid:
    case rapidjson::kParseErrorStringMissQuotationMark:
      // The tokenizer reports a raw control character (NUL included) as one
      // of these two.
      if (at_end) return "EOF while parsing a string";
      return static_cast<unsigned char>(text[at]) < 0x20
                 ? "control character (\\u0000-\\u001F) found while parsing a string"
                 : "invalid escape";
    case rapidjson::kParseErrorStringInvalidEncoding: return "invalid UTF-8 in string";
    case rapidjson::kParseErrorNumberTooBig: return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent: return "invalid number";
    default: return "syntax error";
  }
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the number starting at `at` and whether its digits before the
// exponent are all zeros.
std::pair<std::size_t, bool> scan_number(std::string_view text, std::size_t at) {
  bool zero = true;
  std::size_t i = at;
  if (i < text.size() && text[i] == '-') ++i;
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.');
       ++i) {
    if (text[i] != '0' && text[i] != '.') zero = false;
  }
  return {i, zero};
}

// The tokenizer refuses an exponent past the double range before it looks at
// the digits, also when they are all zeros and the number is plainly zero.
// Such exponents are written as zeros of the same length (so every offset
// stays), outside strings; other numbers are left for the tokenizer to judge.
std::string zero_exponents_of_zeros(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) continue;
    auto [end, zero] = scan_number(out, i);
    if (zero && end < out.size() && (out[end] == 'e' || out[end] == 'E')) {
      ++end;
      if (end < out.size() && (out[end] == '+' || out[end] == '-')) ++end;
      for (; end < out.size() && std::isdigit(static_cast<unsigned char>(out[end])); ++end)
        out[end] = '0';
    }
    i = end - 1;
  }
  return out;
}

}  // namespace

Result<Document, std::string> Document::parse(std::string_view text, const TagRule* tag) {
  // Offsets are 32-bit; no message comes near that.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return fail(located(text, 0, "document too large"));
  }
  Document doc;
  doc.text_ = text;
  doc.nodes_.reserve(text.size() / 8 + 8);
  doc.arena_.reserve(text.size());

  // The tokenizer reads `input`, a copy of `text` with the same offsets; the
  // document keeps the original for its error texts.
  auto run = [&](std::string_view input) -> std::optional<std::string> {
    doc.nodes_.clear();
    doc.arena_.clear();
    rapidjson::MemoryStream in(input.data(), input.size());
    TreeBuilder builder(doc, in, tag);
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                               rapidjson::kParseValidateEncodingFlag |
                               rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult result = reader.Parse<flags>(in, builder);
    doc.root_end_ = in.Tell();
    if (!result.IsError()) return std::nullopt;
    if (result.Code() == rapidjson::kParseErrorTermination) {
      return located(text, builder.error_at(), builder.message());
    }
    if (result.Code() == rapidjson::kParseErrorNumberTooBig && input.data() == text.data() &&
        scan_number(text, result.Offset()).second) {
      return std::string();  // a zero with a huge exponent: read again
    }
    return located(text, result.Offset(), syntax_message(result.Code(), text, result.Offset()));
  };
  auto failed = run(text);
  std::string zeroed;
  if (failed && failed->empty()) {
    zeroed = zero_exponents_of_zeros(text);
    failed = run(zeroed);
  }
  if (failed) return fail(std::move(*failed));
  return doc;
}

std::optional<std::string> Document::check_trailing() const {
  std::size_t at = root_end_;
  while (at < text_.size() && is_json_space(text_[at])) ++at;
  if (at == text_.size()) return std::nullopt;
  return located(text_, at, "trailing characters");
}

std::string located(std::string_view text, std::size_t offset, std::string_view message) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, offset - line_start + 1);
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // C1 control characters (U+0080 to U+009F), encoded C2 80..C2 9F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Shortest text of a double that reads back the same, with ".0" on whole
// numbers so that it reads as a float.
std::string float_text(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, r.ptr);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string unexpected(const Document& doc, const Node& n) {
  switch (n.type) {
    case NodeType::Null: return "unit value";
    case NodeType::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case NodeType::UInt: return fmt::format("integer `{}`", n.uint);
    case NodeType::SInt: return fmt::format("integer `{}`", n.sint);
    case NodeType::Double: return fmt::format("floating point `{}`", float_text(n.real));
    case NodeType::String: return "string " + debug_quoted(doc.string(n));
    case NodeType::Array: return "sequence";
    case NodeType::Object: return "map";
  }
  return "value";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, expected ", value);
  switch (names.size()) {
    case 0: out += "there are no variants"; break;
    case 1: out += fmt::format("`{}`", names[0]); break;
    case 2: out += fmt::format("`{}` or `{}`", names[0], names[1]); break;
    default:
      out += "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
  }
  return out;
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n);
}

std::string with_elements(std::string_view what, std::size_t n) {
  return n == 1 ? fmt::format("{} with 1 element", what)
                : fmt::format("{} with {} elements", what, n);
}

}  // namespace lab::proto::json
