#pragma once
// The one compact JSON writer every encoder shares.
//
// No white space between tokens, no line end. Strings: the quotation mark and
// backslash escaped, \b \t \n \f \r as two-character escapes, other control
// characters as \u00xx (lower-case hex), everything else unchanged; bytes
// that are not UTF-8 become U+FFFD, so the text is always valid JSON.
// `write_value` writes any described type: records and kinds with their
// fields in declared order, a union's tag first, optional fields as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/json_describe.hpp"

namespace lab::proto {

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A member's key; the next call writes its value.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void uint(std::uint64_t value);
  void sint(std::int64_t value);
  // Shortest text that reads back as the same float, with ".0" added to a
  // whole number; null when not finite.
  void float32(float value);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string out_;
  bool need_comma_ = false;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
void write_value(JsonWriter& out, const T& value);

// The fields of a described struct, as members of the object being written.
template <WireStruct T>
void write_fields(JsonWriter& out, const T& value) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto field) {
        out.key(field.name);
        write_value(out, value.*field.pointer);
      });
}

template <class T>
void write_value(JsonWriter& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_same_v<T, float>) {
    out.float32(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out.uint(value);
  } else if constexpr (std::is_integral_v<T>) {
    out.sint(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.string(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      write_value(out, *value);
    } else {
      out.null();
    }
  } else if constexpr (IsVector<T>::value) {
    out.begin_array();
    for (const auto& item : value) write_value(out, item);
    out.end_array();
  } else if constexpr (WireEnum<T>) {
    out.string(wire_name(value));
  } else if constexpr (WireUnionType<T>) {
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          out.begin_object();
          out.key(WireUnion<T>::tag);
          out.string(kind_tag<K>);
          write_fields(out, kind);
          out.end_object();
        },
        value);
  } else if constexpr (WireStruct<T>) {
    out.begin_object();
    write_fields(out, value);
    out.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// The compact JSON text of one value.
template <class T>
std::string to_json(const T& value) {
  JsonWriter out;
  write_value(out, value);
  return out.take();
}

}  // namespace lab::proto
