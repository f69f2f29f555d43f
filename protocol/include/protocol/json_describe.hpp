#pragma once
// How a C++ type maps to JSON, declared once next to the type.
//
// Every message and record is a plain struct described with one macro; the
// one generic reader (json_reader.hpp) and writer (json_writer.hpp) handle all
// of them by the same rules, so no message has code of its own.
//
//   LAB_WIRE_STRUCT(T, fields...)   a record, or one kind of a tagged union.
//       Fields are written in this order. As a record, T's C++ name is its
//       name in error texts ("struct ThumbSettings"). As a kind, the tag value
//       is T's name in snake_case (OpenUrl -> "open_url") and T's name is the
//       kind's name in error texts ("struct variant Action::OpenUrl").
//   LAB_WIRE_DEFAULTS(T, "field"...)   fields that may be absent and then
//       keep their default value (also at the end of the array form).
//   LAB_WIRE_UNION(U, "tag")   a std::variant of kinds, tagged by `tag`.
//   LAB_WIRE_ENUM(E, enumerators...)   a unit enum written as the
//       enumerator's name in snake_case (LogOut -> "log_out").
//
// Field classes follow from the C++ type: std::optional<T> is optional
// (absent or null is none, written as null), a field named in
// LAB_WIRE_DEFAULTS is defaulted, every other field is required.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

namespace lab::proto {

// A name in snake_case, kept in static storage by the variables below.
struct WireName {
  char chars[48]{};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {chars, size}; }
};

// "OpenUrl" -> "open_url".
constexpr WireName snake_case(std::string_view camel) {
  WireName out;
  for (std::size_t i = 0; i < camel.size() && out.size + 2 < sizeof out.chars; ++i) {
    char c = camel[i];
    if (c >= 'A' && c <= 'Z') {
      if (i != 0) out.chars[out.size++] = '_';
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.chars[out.size++] = c;
  }
  return out;
}

// Traits of a tagged union; specialised by LAB_WIRE_UNION.
template <class U>
struct WireUnion;

template <class T>
concept WireUnionType = requires {
  { WireUnion<T>::name } -> std::convertible_to<std::string_view>;
  { WireUnion<T>::tag } -> std::convertible_to<std::string_view>;
};

template <class T>
concept WireStruct = boost::describe::has_describe_members<T>::value;

template <class T>
concept WireEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

// The C++ name of a described struct ("ThumbSettings", "OpenUrl").
template <WireStruct T>
inline constexpr std::string_view struct_name = lab_wire_name(static_cast<const T*>(nullptr));

// The tag value of a kind ("open_url").
template <WireStruct K>
inline constexpr WireName kind_tag_storage = snake_case(struct_name<K>);
template <WireStruct K>
inline constexpr std::string_view kind_tag = kind_tag_storage<K>.view();

// Whether `field` of T is defaulted.
template <class T>
constexpr bool is_defaulted_field(std::string_view field) {
  if constexpr (requires { lab_wire_defaults(static_cast<const T*>(nullptr)); }) {
    for (std::string_view name : lab_wire_defaults(static_cast<const T*>(nullptr))) {
      if (name == field) return true;
    }
  }
  return false;
}

// The wire name of an enumerator, from its descriptor.
template <class D>
inline constexpr WireName enumerator_storage = snake_case(D::name);

// The wire name of a unit enum value ("log_out"); empty for a value that has
// no enumerator.
template <WireEnum E>
constexpr std::string_view wire_name(E value) {
  std::string_view out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (value == d.value) out = enumerator_storage<decltype(d)>.view();
  });
  return out;
}

}  // namespace lab::proto

#define LAB_WIRE_STRUCT(T, ...)               \
  BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__)) \
  [[maybe_unused]] constexpr std::string_view lab_wire_name(const T*) { return #T; }

#define LAB_WIRE_DEFAULTS(T, ...)                               \
  [[maybe_unused]] constexpr auto lab_wire_defaults(const T*) { \
    return std::to_array<std::string_view>({__VA_ARGS__});      \
  }

#define LAB_WIRE_UNION(U, TAG)                   \
  template <>                                    \
  struct WireUnion<U> {                          \
    static constexpr std::string_view name = #U; \
    static constexpr std::string_view tag = TAG; \
  };

#define LAB_WIRE_ENUM(E, ...) BOOST_DESCRIBE_ENUM(E, __VA_ARGS__)
