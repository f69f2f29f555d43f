#pragma once
// The one JSON reader every decoder shares.
//
// Two layers. `Document::parse` tokenizes the text into a flat tree of
// nodes (null, boolean, integer, float, string, array, object), refusing
// malformed JSON, invalid UTF-8 and nesting deeper than 127 levels. The
// typed layer (`TypedReader`) then reads any described type out of that
// tree by one set of rules: unions tagged by a member that may stand anywhere
// (or by the first element of the array form), required, optional and
// defaulted fields, unknown members ignored, repeated ones refused, integer
// widths, unit enums from a name or a single-key map.
//
// Every error text ends with " at line {} column {}" (both from 1; columns in
// bytes). A message is read whole before its fields are looked at, so an
// error in its fields is placed at the end of the top-level value; only
// errors of the JSON itself and of the top-level tag are placed where they
// occur. A record read by itself (a manifest) places each error at the value
// or key it concerns.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "protocol/json_describe.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/result.hpp"

namespace lab::proto::json {

// Arrays and objects may nest this deep, the outermost counting as 1.
inline constexpr std::size_t MAX_DEPTH = 127;

enum class NodeType : std::uint8_t { Null, Bool, UInt, SInt, Double, String, Array, Object };

// One value of the tree. An object's children are key (a String node), value
// subtree, key, value subtree...; an array's are its elements' subtrees.
struct Node {
  NodeType type = NodeType::Null;
  bool boolean = false;
  bool wide_integer = false;  // Double: an integer too wide for 64 bits
  // Array: elements; Object: members; String: bytes; a wide integer: its
  // length in the text
  std::uint32_t count = 0;
  std::uint32_t next = 0;  // index one past this node's subtree
  std::uint32_t last = 0;  // offset in the text of the value's last character
  union {
    std::uint64_t uint = 0;  // UInt (every integer >= 0)
    std::int64_t sint;       // SInt (every integer < 0)
    double real;             // Double (any number with a fraction or exponent)
    std::uint32_t str;       // String: offset of its decoded bytes
  };
};

// The tag a union's top-level object must carry, checked while tokenizing so
// that its errors point at the tag itself.
struct TagRule {
  std::string_view key;
  std::span<const std::string_view> names;
};

class Document {
 public:
  // The tree of `text`, or the error text with its position. `tag`, when
  // given, is checked on the root object (or the array form's first element).
  static Result<Document, std::string> parse(std::string_view text, const TagRule* tag = nullptr);

  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::string_view string(const Node& n) const { return {arena_.data() + n.str, n.count}; }
  std::string_view text() const { return text_; }

  // "trailing characters" with its position when anything but white space
  // follows the root value.
  std::optional<std::string> check_trailing() const;

 private:
  friend class TreeBuilder;
  std::string_view text_;
  std::vector<Node> nodes_;
  std::string arena_;  // decoded strings, back to back
  std::size_t root_end_ = 0;
};

// ---- Error texts -------------------------------------------------------------

// `text` + " at line {} column {}" for the character at `offset`.
std::string located(std::string_view text, std::size_t offset, std::string_view message);

// A string as error texts quote it: in double quotes; quotation mark and
// backslash escaped, \t \r \n, other control characters as \u{hex}.
std::string debug_quoted(std::string_view s);

// What a value is, for "invalid type" texts: "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Document& doc, const Node& n);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`").
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names);
// "{n} elements in sequence", "1 element in sequence".
std::string elements_in_sequence(std::size_t n);
// "{what} with {n} elements", "... with 1 element".
std::string with_elements(std::string_view what, std::size_t n);

// ---- Names of described types -------------------------------------------------

template <WireUnionType U>
inline constexpr auto union_kind_names = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{kind_tag<std::variant_alternative_t<I, U>>...};
}
(std::make_index_sequence<std::variant_size_v<U>>{});

template <class L>
struct EnumNames;
template <template <class...> class L, class... D>
struct EnumNames<L<D...>> {
  static constexpr std::array<std::string_view, sizeof...(D)> value{
      enumerator_storage<D>.view()...};
};
template <WireEnum E>
inline constexpr auto enum_names = EnumNames<boost::describe::describe_enumerators<E>>::value;

template <class T>
using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;

// "u16", "i16", "u64"...
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// ---- The typed layer ---------------------------------------------------------

class TypedReader {
 public:
  // `placed`: each error at the value it concerns (a record read by itself);
  // otherwise every error of the typed layer at the end of the root value.
  TypedReader(const Document& doc, bool placed) : doc_(doc), placed_(placed) {}

  // Reads the value at node `at` into `out`; false on the first failure.
  template <class T>
  bool read(std::uint32_t at, T& out);

  // The error with its position, after read() returned false.
  std::string error() const { return located(doc_.text(), error_at_, message_); }

 private:
  bool fail(std::uint32_t offset, std::string message) {
    error_at_ = placed_ ? offset : doc_.node(0).last;
    message_ = std::move(message);
    return false;
  }
  bool fail_type(const Node& n, std::string_view expected) {
    return fail(n.last, invalid_type(unexpected(doc_, n), expected));
  }

  template <class I>
  bool read_integer(const Node& n, I& out);
  template <WireEnum E>
  bool read_enum(std::uint32_t at, E& out);
  template <WireUnionType U>
  bool read_union(std::uint32_t at, U& out);
  template <WireUnionType U>
  bool read_kind_id(const Node& n, std::size_t& index);
  template <WireStruct T>
  bool read_map(std::uint32_t at, T& out, std::string_view skip_key);
  template <WireStruct T>
  bool read_seq(std::uint32_t at, std::uint32_t first, std::uint32_t count, T& out,
                std::string_view expected);

  const Document& doc_;
  bool placed_;
  std::size_t error_at_ = 0;
  std::string message_;
};

template <class I>
bool TypedReader::read_integer(const Node& n, I& out) {
  constexpr std::string_view expected = integer_name<I>();
  if (n.type == NodeType::UInt) {
    if (n.uint <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(n.uint);
      return true;
    }
  } else if (n.type == NodeType::SInt) {
    if constexpr (std::is_signed_v<I>) {
      if (n.sint >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(n.sint);
        return true;
      }
    }
  } else if (n.type == NodeType::Double && n.wide_integer) {
    const std::string_view digits = doc_.text().substr(n.last + 1 - n.count, n.count);
    return fail(n.last, invalid_value("integer `" + std::string(digits) + "`", expected));
  } else {
    return fail_type(n, expected);
  }
  return fail(n.last, invalid_value(unexpected(doc_, n), expected));
}

template <WireEnum E>
bool TypedReader::read_enum(std::uint32_t at, E& out) {
  constexpr auto& names = enum_names<E>;
  const Node& n = doc_.node(at);
  auto set = [&](const Node& name_node) {
    const std::string_view name = doc_.string(name_node);
    std::size_t i = 0;
    bool found = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
      if (!found && names[i] == name) {
        out = d.value;
        found = true;
      }
      ++i;
    });
    return found || fail(name_node.last, unknown_variant(name, names));
  };
  if (n.type == NodeType::String) return set(n);
  if (n.type != NodeType::Object) return fail_type(n, "string or map");
  if (n.count != 1) return fail(n.last, invalid_value("map", "map with a single key"));
  // The one member: its key, then its value.
  if (!set(doc_.node(at + 1))) return false;
  const Node& value = doc_.node(at + 2);
  return value.type == NodeType::Null || fail_type(value, "unit variant");
}

template <WireUnionType U>
bool TypedReader::read_kind_id(const Node& n, std::size_t& index) {
  constexpr auto& names = union_kind_names<U>;
  if (n.type == NodeType::String) {
    const std::string_view name = doc_.string(n);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return true;
      }
    }
    return fail(n.last, unknown_variant(name, names));
  }
  if (n.type == NodeType::UInt) {
    if (n.uint < names.size()) {
      index = static_cast<std::size_t>(n.uint);
      return true;
    }
    return fail(n.last, invalid_value(unexpected(doc_, n),
                                      "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return fail_type(n, "variant identifier");
}

template <WireUnionType U>
bool TypedReader::read_union(std::uint32_t at, U& out) {
  constexpr std::string_view tag = WireUnion<U>::tag;
  const Node& n = doc_.node(at);
  std::size_t index = 0;
  auto read_kind = [&](auto&& read_fields) {
    return boost::mp11::mp_with_index<std::variant_size_v<U>>(index, [&](auto i) {
      auto& kind = out.template emplace<i.value>();
      return read_fields(kind);
    });
  };

  if (n.type == NodeType::Object) {
    bool have_tag = false;
    std::uint32_t child = at + 1;
    for (std::uint32_t m = 0; m < n.count; ++m) {
      const Node& key = doc_.node(child);
      const Node& value = doc_.node(child + 1);
      if (doc_.string(key) == tag) {
        if (have_tag) return fail(key.last, duplicate_field(tag));
        if (!read_kind_id<U>(value, index)) return false;
        have_tag = true;
      }
      child = value.next;
    }
    if (!have_tag) return fail(n.last, missing_field(tag));
    return read_kind([&](auto& kind) { return read_map(at, kind, tag); });
  }
  if (n.type == NodeType::Array) {
    if (n.count == 0) return fail(n.last, missing_field(tag));
    const Node& first = doc_.node(at + 1);
    if (!read_kind_id<U>(first, index)) return false;
    return read_kind([&](auto& kind) {
      using K = std::decay_t<decltype(kind)>;
      std::string expected = "struct variant ";
      expected += WireUnion<U>::name;
      expected += "::";
      expected += struct_name<K>;
      return read_seq(at, first.next, n.count - 1, kind, expected);
    });
  }
  std::string expected = "internally tagged enum ";
  expected += WireUnion<U>::name;
  return fail_type(n, expected);
}

template <WireStruct T>
bool TypedReader::read_map(std::uint32_t at, T& out, std::string_view skip_key) {
  constexpr std::size_t field_count = boost::mp11::mp_size<Fields<T>>::value;
  static_assert(field_count <= 32);
  const Node& n = doc_.node(at);
  std::uint32_t seen = 0;
  std::uint32_t child = at + 1;
  for (std::uint32_t m = 0; m < n.count; ++m) {
    const Node& key = doc_.node(child);
    const std::uint32_t value = child + 1;
    child = doc_.node(value).next;
    const std::string_view name = doc_.string(key);
    if (!skip_key.empty() && name == skip_key) continue;
    bool ok = true;
    bool matched = false;
    std::size_t i = 0;
    boost::mp11::mp_for_each<Fields<T>>([&](auto field) {
      constexpr std::string_view field_name = decltype(field)::name;
      if (!matched && name == field_name) {
        matched = true;
        const std::uint32_t bit = std::uint32_t{1} << i;
        if (seen & bit) {
          ok = fail(key.last, duplicate_field(field_name));
        } else {
          seen |= bit;
          ok = read(value, out.*field.pointer);
        }
      }
      ++i;
    });
    if (!ok) return false;
  }

  bool ok = true;
  std::size_t i = 0;
  boost::mp11::mp_for_each<Fields<T>>([&](auto field) {
    constexpr std::string_view field_name = decltype(field)::name;
    using F = std::decay_t<decltype(out.*field.pointer)>;
    if (ok && !(seen & (std::uint32_t{1} << i))) {
      if constexpr (IsOptional<F>::value) {
        out.*field.pointer = std::nullopt;
      } else if constexpr (!is_defaulted_field<T>(field_name)) {
        ok = fail(n.last, missing_field(field_name));
      }
    }
    ++i;
  });
  return ok;
}

template <WireStruct T>
bool TypedReader::read_seq(std::uint32_t at, std::uint32_t first, std::uint32_t count, T& out,
                           std::string_view expected) {
  constexpr std::size_t field_count = boost::mp11::mp_size<Fields<T>>::value;
  const Node& n = doc_.node(at);
  bool ok = true;
  std::uint32_t taken = 0;
  std::uint32_t child = first;
  boost::mp11::mp_for_each<Fields<T>>([&](auto field) {
    constexpr std::string_view field_name = decltype(field)::name;
    if (!ok) return;
    if (taken < count) {
      ok = read(child, out.*field.pointer);
      child = doc_.node(child).next;
      ++taken;
    } else if constexpr (!is_defaulted_field<T>(field_name)) {
      ok = fail(n.last, invalid_length(taken, with_elements(expected, field_count)));
    }
  });
  if (ok && taken < count) {
    ok = fail(n.last, invalid_length(count, elements_in_sequence(taken)));
  }
  return ok;
}

template <class T>
bool TypedReader::read(std::uint32_t at, T& out) {
  const Node& n = doc_.node(at);
  if constexpr (std::is_same_v<T, bool>) {
    if (n.type != NodeType::Bool) return fail_type(n, "a boolean");
    out = n.boolean;
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    // Writers put null where the value was not a number.
    switch (n.type) {
      case NodeType::Null: out = std::numeric_limits<float>::quiet_NaN(); return true;
      case NodeType::UInt: out = static_cast<float>(n.uint); return true;
      case NodeType::SInt: out = static_cast<float>(n.sint); return true;
      case NodeType::Double:
        // Beyond the float range (past where rounding would still give the
        // largest float) the value is an infinity; a plain cast would be
        // undefined there.
        if (std::fabs(n.real) >= 0x1.ffffffp127) {
          out = n.real > 0 ? std::numeric_limits<float>::infinity()
                           : -std::numeric_limits<float>::infinity();
        } else {
          out = static_cast<float>(n.real);
        }
        return true;
      default: return fail_type(n, "f32");
    }
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(n, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.type != NodeType::String) return fail_type(n, "a string");
    out.assign(doc_.string(n));
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (n.type == NodeType::Null) {
      out.reset();
      return true;
    }
    return read(at, out.emplace());
  } else if constexpr (IsVector<T>::value) {
    if (n.type != NodeType::Array) return fail_type(n, "a sequence");
    out.clear();
    out.reserve(n.count);
    std::uint32_t child = at + 1;
    for (std::uint32_t i = 0; i < n.count; ++i) {
      if (!read(child, out.emplace_back())) return false;
      child = doc_.node(child).next;
    }
    return true;
  } else if constexpr (WireEnum<T>) {
    return read_enum(at, out);
  } else if constexpr (WireUnionType<T>) {
    return read_union(at, out);
  } else if constexpr (WireStruct<T>) {
    if (n.type == NodeType::Object) return read_map(at, out, {});
    std::string expected = "struct ";
    expected += struct_name<T>;
    if (n.type == NodeType::Array) return read_seq(at, at + 1, n.count, out, expected);
    return fail_type(n, expected);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// ---- Whole messages ------------------------------------------------------------

// One tagged message: exactly one JSON value, white space around it allowed.
template <WireUnionType U>
Result<U, std::string> decode_union(std::string_view text) {
  static constexpr TagRule rule{WireUnion<U>::tag, union_kind_names<U>};
  auto doc = Document::parse(text, &rule);
  if (!doc) return fail(std::move(doc).error());
  TypedReader reader(*doc, false);
  U out;
  if (!reader.read(0, out)) return fail(reader.error());
  if (auto trailing = doc->check_trailing()) return fail(std::move(*trailing));
  return out;
}

// One record read by itself (an update manifest).
template <WireStruct T>
Result<T, std::string> decode_record(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return fail(std::move(doc).error());
  TypedReader reader(*doc, true);
  T out;
  if (!reader.read(0, out)) return fail(reader.error());
  if (auto trailing = doc->check_trailing()) return fail(std::move(*trailing));
  return out;
}

}  // namespace lab::proto::json
