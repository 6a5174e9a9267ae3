// One declaration per wire type. Beside a struct or enum:
//
//   VOC_RECORD(EngineStatus, "src/transcription", "",
//              VOC_FIELD(state, ""), VOC_FIELD(model_id, ""), VOC_FIELD(error, ""))
//   VOC_RECORD(BridgeReadyEvent, "src/bridge", "",
//              VOC_FIELD_KEY(protocol_version, "protocolVersion", ""))
//   VOC_ENUM(EngineState, "src/transcription", "",
//            (unloaded, "unloaded", ""), (loading, "loading", ""))
//
// gives the value-tree writer (`to_value`), the compact writer (`write`),
// the type description (`register_type`), the identity (`identity_of`) and
// the reader (`read`: a record from a JSON object or an array of its values
// in key order; an enumeration from its wire name).
//
// Field types map to shapes: uint16_t u16, uint32_t u32, float f32, double
// f64, bool, std::string text, std::optional nullable, std::vector list,
// std::monostate unit, a declared type a reference. The front end has no
// 64-bit integers, so 64-bit and plain int fields are refused at compile
// time. VOC_INTERNAL_RECORD declares a record that never reaches the front
// end (it has a reader and a writer but no description) and may also hold
// int32_t, int64_t and uint64_t.
#pragma once

#include "lib/base/wire/errors.hpp"
#include "lib/base/wire/json.hpp"
#include "lib/base/wire/types.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <format>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vocarin::wire {

template <class T>
struct Tag {};

template <class C, class M>
struct Field {
  std::string_view key;
  std::string_view doc;
  M C::* member;
  using member_type = M;
};

template <class E>
struct Variant {
  E value;
  std::string_view name;
  std::string_view doc;
};

template <class T, class Fields, bool Exported = true>
struct RecordInfo {
  static constexpr bool is_record = true;
  // Internal records (worker and catalog data) are read and written but never
  // described for the front end, so they may hold any integer.
  static constexpr bool exported = Exported;
  std::string_view name;
  std::string_view module;
  std::string_view doc;
  std::source_location location;
  Fields fields;
};

template <class T, std::size_t N>
struct EnumInfo {
  static constexpr bool is_record = false;
  std::string_view name;
  std::string_view module;
  std::string_view doc;
  std::source_location location;
  std::array<Variant<T>, N> variants;
};

// A type with a VOC_RECORD or VOC_ENUM declaration.
template <class T>
concept Declared = requires { voc_wire_info(Tag<T>{}); };

template <class T>
constexpr auto info() {
  return voc_wire_info(Tag<T>{});
}

template <class T>
concept DeclaredRecord = Declared<T> && decltype(info<T>())::is_record;

template <class T>
concept DeclaredEnum = Declared<T> && !decltype(info<T>())::is_record;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class M>
constexpr bool exported_type() {
  if constexpr (DeclaredRecord<M>) {
    return decltype(info<M>())::exported;
  } else {
    return Declared<M>;
  }
}

// Integers only internal records may hold.
template <class M>
inline constexpr bool is_internal_integer =
    std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint64_t>;

// Whether a field type can cross to the front end (Internal: whether an
// internal record can hold it).
template <class M, bool Internal = false>
constexpr bool allowed_field() {
  if constexpr (std::is_same_v<M, std::uint16_t> || std::is_same_v<M, std::uint32_t> ||
                std::is_same_v<M, float> || std::is_same_v<M, double> ||
                std::is_same_v<M, bool> || std::is_same_v<M, std::string> ||
                std::is_same_v<M, std::monostate>) {
    return true;
  } else if constexpr (is_internal_integer<M>) {
    return Internal;
  } else if constexpr (is_optional<M>::value || is_vector<M>::value) {
    return allowed_field<typename M::value_type, Internal>();
  } else if constexpr (Internal) {
    return Declared<M>;
  } else {
    return exported_type<M>();
  }
}

template <bool Exported, class C, class M>
constexpr Field<C, M> make_field(std::string_view key, std::string_view doc, M C::* member) {
  static_assert(allowed_field<M, !Exported>(),
                "wire fields are u16, u32, f32, f64, bool, text, optional, list, unit or a "
                "declared type (no 64-bit or plain int: the bindings carry no u64; internal "
                "records may also hold i32, i64 and u64)");
  return {key, doc, member};
}

template <class T>
constexpr TypeIdentity identity_of() {
  static constexpr auto i = info<T>();
  return TypeIdentity{std::string(i.name), fnv1a64(i.module, i.name)};
}

template <class T>
constexpr std::uint64_t identity_value() {
  static constexpr auto i = info<T>();
  return fnv1a64(i.module, i.name);
}

// ---------------------------------------------------------------- writing

template <class T>
Json to_value(const T& value);

namespace detail {

template <class T>
Json record_value(const T& value) {
  Json out = Json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.key)] = to_value(value.*(f.member))), ...); },
             info<T>().fields);
  return out;
}

template <class T>
Json enum_value(T value) {
  for (const auto& v : info<T>().variants) {
    if (v.value == value) return std::string(v.name);
  }
  return nullptr;  // a value outside the declaration: never a number
}

}  // namespace detail

// The value tree of a wire value.
template <class T>
Json to_value(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return f32_value(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return f64_value(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return nullptr;
  } else if constexpr (is_optional<T>::value) {
    return value ? to_value(*value) : Json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(to_value(e));
    return out;
  } else if constexpr (DeclaredRecord<T>) {
    return detail::record_value(value);
  } else if constexpr (DeclaredEnum<T>) {
    return detail::enum_value(value);
  } else {
    static_assert(allowed_field<T, true>(), "not a wire type");
    return nullptr;
  }
}

// Compact JSON text of a wire value (declaration order, no blanks).
template <class T>
std::string write(const T& value) {
  return dump(to_value(value));
}

// ------------------------------------------------------------ description

template <class T>
TypeShape register_type(TypeRegistry& registry);

template <class M>
TypeShape shape_of(TypeRegistry& registry) {
  if constexpr (std::is_same_v<M, std::uint16_t>) {
    return TypeShape::make_primitive(Primitive::u16);
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    return TypeShape::make_primitive(Primitive::u32);
  } else if constexpr (std::is_same_v<M, float>) {
    return TypeShape::make_primitive(Primitive::f32);
  } else if constexpr (std::is_same_v<M, double>) {
    return TypeShape::make_primitive(Primitive::f64);
  } else if constexpr (std::is_same_v<M, bool>) {
    return TypeShape::make_primitive(Primitive::boolean);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return TypeShape::make_primitive(Primitive::text);
  } else if constexpr (std::is_same_v<M, std::monostate> || std::is_void_v<M>) {
    return TypeShape::make_unit();
  } else if constexpr (is_optional<M>::value) {
    return TypeShape::make_nullable(shape_of<typename M::value_type>(registry));
  } else if constexpr (is_vector<M>::value) {
    return TypeShape::make_list(shape_of<typename M::value_type>(registry));
  } else {
    static_assert(Declared<M>, "not a wire type");
    return register_type<M>(registry);
  }
}

// Describes a declared type (and, first, every type nested in it) unless the
// registry already has an entry for it; returns a reference to it.
template <class T>
TypeShape register_type(TypeRegistry& registry) {
  static_assert(exported_type<T>(), "not a declared wire type for the front end");
  const TypeIdentity id = identity_of<T>();
  if (!registry.begin(id)) return TypeShape::make_reference(id);
  static constexpr auto i = info<T>();
  TypeDescription d;
  d.name = std::string(i.name);
  d.module = std::string(i.module);
  d.doc = doc_text(i.doc);
  d.location = {i.location.file_name(), i.location.line(), i.location.column()};
  if constexpr (DeclaredRecord<T>) {
    d.shape.kind = TypeShape::Kind::record;
    std::apply(
        [&](const auto&... f) {
          ([&] {
             FieldDescription fd;
             fd.name = std::string(f.key);
             fd.doc = doc_text(f.doc);
             fd.shape = shape_of<typename std::remove_cvref_t<decltype(f)>::member_type>(registry);
             d.shape.fields.push_back(std::move(fd));
           }(),
           ...);
        },
        i.fields);
  } else {
    d.shape.kind = TypeShape::Kind::enumeration;
    for (const auto& v : i.variants) {
      VariantDescription vd;
      vd.name = std::string(v.name);
      vd.doc = doc_text(v.doc);
      d.shape.variants.push_back(std::move(vd));
    }
  }
  registry.complete(id, std::move(d));
  return TypeShape::make_reference(id);
}

// ---------------------------------------------------------------- reading

template <class T>
using Read = std::expected<T, std::string>;

template <class T, class J>
Read<T> read(const J& json);

// "struct Name", the expectation of a record reader.
template <class T>
std::string struct_expectation() {
  return "struct " + std::string(info<T>().name);
}

namespace detail {

template <class U, class J>
Read<U> read_unsigned(const J& json, std::string_view expected) {
  // A value built in code from a signed integer is stored signed even when
  // it is not negative; it is the same number as the parsed one.
  if (json.is_number_unsigned() || (json.is_number_integer() && json.template get<std::int64_t>() >= 0)) {
    auto v = json.template get<std::uint64_t>();
    if (v > std::numeric_limits<U>::max()) {
      return std::unexpected(invalid_value(unexpected_unsigned(v), expected));
    }
    return static_cast<U>(v);
  }
  if (json.is_number_integer()) {
    return std::unexpected(invalid_value(unexpected_signed(json.template get<std::int64_t>()), expected));
  }
  return std::unexpected(invalid_type_of(json, expected));
}

template <class I, class J>
Read<I> read_signed(const J& json, std::string_view expected) {
  if (json.is_number_unsigned()) {
    auto v = json.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return std::unexpected(invalid_value(unexpected_unsigned(v), expected));
    }
    return static_cast<I>(v);
  }
  if (json.is_number_integer()) {
    auto v = json.template get<std::int64_t>();
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
      return std::unexpected(invalid_value(unexpected_signed(v), expected));
    }
    return static_cast<I>(v);
  }
  return std::unexpected(invalid_type_of(json, expected));
}

// The nearest float to a double; beyond the float range it is infinite.
inline float nearest_float(double d) {
  constexpr double largest = std::numeric_limits<float>::max();
  // FLT_MAX plus half an ulp: from here on rounding reaches infinity.
  constexpr double overflow = 0x1.ffffffp127;
  if (std::isfinite(d) && std::fabs(d) > largest) {
    const float inf = std::numeric_limits<float>::infinity();
    if (std::fabs(d) >= overflow) return d < 0 ? -inf : inf;
    return static_cast<float>(d < 0 ? -largest : largest);
  }
  return static_cast<float>(d);
}

template <class J>
std::optional<double> number_of(const J& json) {
  if (json.is_number_unsigned()) return static_cast<double>(json.template get<std::uint64_t>());
  if (json.is_number_integer()) return static_cast<double>(json.template get<std::int64_t>());
  if (json.is_number_float()) return json.template get<double>();
  return std::nullopt;
}

template <class T, class J>
Read<T> read_enum(const J& json) {
  static constexpr auto i = info<T>();
  std::array<std::string_view, i.variants.size()> names{};
  for (std::size_t k = 0; k < i.variants.size(); ++k) names[k] = i.variants[k].name;
  auto by_name = [&](std::string_view given) -> Read<T> {
    for (const auto& v : i.variants) {
      if (v.name == given) return v.value;
    }
    return std::unexpected(unknown_variant(given, names));
  };
  if (json.is_string()) return by_name(json.template get_ref<const typename J::string_t&>());
  if (json.is_object()) {
    if (json.size() != 1) return std::unexpected(invalid_value(unexpected_map, expect_single_key_map));
    auto it = json.begin();
    auto found = by_name(it.key());
    if (!found) return found;
    if (!it.value().is_null()) return std::unexpected(invalid_type_of(it.value(), expect_unit));
    return found;
  }
  return std::unexpected(invalid_type_of(json, expect_string_or_map));
}

// Reads the value of field I into out; false (with error set) on failure.
template <std::size_t I, class T, class J>
bool read_field(const J& value, T& out, std::string& error) {
  static constexpr auto f = std::get<I>(info<T>().fields);
  using M = typename std::remove_cvref_t<decltype(f)>::member_type;
  auto v = read<M>(value);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  out.*(f.member) = std::move(*v);
  return true;
}

template <std::size_t I, class T>
constexpr bool field_nullable() {
  using M = typename std::remove_cvref_t<decltype(std::get<I>(info<T>().fields))>::member_type;
  return is_optional<M>::value;
}

template <class T, class J, std::size_t... I>
Read<T> read_record_fields(const J& json, std::index_sequence<I...>) {
  // A record without fields folds over nothing and uses neither.
  [[maybe_unused]] static constexpr auto i = info<T>();
  constexpr std::size_t count = sizeof...(I);
  T out{};
  std::string error;
  if (json.is_object()) {
    [[maybe_unused]] std::array<bool, count> seen{};
    for (auto it = json.begin(); it != json.end(); ++it) {
      const auto& key = it.key();
      bool ok = true;
      // The first field with this key that was not read yet takes the value.
      (void)((!seen[I] && key == std::get<I>(i.fields).key
                  ? (ok = read_field<I>(it.value(), out, error), seen[I] = true, true)
                  : false) ||
             ...);
      if (!ok) return std::unexpected(std::move(error));
    }
    (void)((!seen[I] && !field_nullable<I, T>()
                ? (error = missing_field(std::get<I>(i.fields).key), true)
                : false) ||
           ...);
    if (!error.empty()) return std::unexpected(std::move(error));
    return out;
  }
  if (json.is_array()) {
    std::size_t k = 0;
    bool ok = true;
    (void)(((k < json.size()
                 ? (ok = read_field<I>(json[k], out, error), ++k, !ok)
                 : (error = invalid_length(json.size(), std::format("{} with {} elements",
                                                                    struct_expectation<T>(), count)),
                    true))) ||
           ...);
    if (!error.empty()) return std::unexpected(std::move(error));
    if (json.size() > count) return std::unexpected(invalid_length(json.size(), expect_fewer_elements));
    return out;
  }
  return std::unexpected(invalid_type_of(json, struct_expectation<T>()));
}

template <class T, class J>
Read<T> read_record(const J& json) {
  constexpr std::size_t count = std::tuple_size_v<decltype(info<T>().fields)>;
  return read_record_fields<T>(json, std::make_index_sequence<count>{});
}

}  // namespace detail

// Reads one wire value from a parsed JSON value (nlohmann::json or
// ordered_json); errors use the texts of errors.hpp.
template <class T, class J>
Read<T> read(const J& json) {
  if constexpr (std::is_same_v<T, bool>) {
    if (json.is_boolean()) return json.template get<bool>();
    return std::unexpected(invalid_type_of(json, expect_bool));
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return detail::read_unsigned<std::uint16_t>(json, expect_u16);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return detail::read_unsigned<std::uint32_t>(json, expect_u32);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return detail::read_unsigned<std::uint64_t>(json, "u64");
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return detail::read_signed<std::int32_t>(json, "i32");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return detail::read_signed<std::int64_t>(json, "i64");
  } else if constexpr (std::is_same_v<T, float>) {
    // Any number, to the nearest single-precision value (beyond: infinite).
    if (auto d = detail::number_of(json)) return detail::nearest_float(*d);
    return std::unexpected(invalid_type_of(json, expect_f32));
  } else if constexpr (std::is_same_v<T, double>) {
    if (auto d = detail::number_of(json)) return *d;
    return std::unexpected(invalid_type_of(json, expect_f64));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (json.is_string()) return json.template get<std::string>();
    return std::unexpected(invalid_type_of(json, expect_string));
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    if (json.is_null()) return std::monostate{};
    return std::unexpected(invalid_type_of(json, expect_unit));
  } else if constexpr (is_optional<T>::value) {
    if (json.is_null()) return T{};
    auto v = read<typename T::value_type>(json);
    if (!v) return std::unexpected(std::move(v.error()));
    return T{std::move(*v)};
  } else if constexpr (is_vector<T>::value) {
    if (!json.is_array()) return std::unexpected(invalid_type_of(json, expect_sequence));
    T out;
    out.reserve(json.size());
    for (const auto& element : json) {
      auto v = read<typename T::value_type>(element);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (DeclaredRecord<T>) {
    return detail::read_record<T>(json);
  } else if constexpr (DeclaredEnum<T>) {
    return detail::read_enum<T>(json);
  } else {
    static_assert(allowed_field<T, true>(), "not a wire type");
  }
}

// Reads a JSON array of records in order; the first bad element ends the
// read with its error, and an empty array gives an empty list.
template <class T, class J>
Read<std::vector<T>> read_array(const J& json) {
  return read<std::vector<T>>(json);
}

}  // namespace vocarin::wire

// ----------------------------------------------------------------- macros

#define VOC_WIRE_PARENS ()
#define VOC_WIRE_EXPAND(...) VOC_WIRE_EXPAND4(VOC_WIRE_EXPAND4(VOC_WIRE_EXPAND4(VOC_WIRE_EXPAND4(__VA_ARGS__))))
#define VOC_WIRE_EXPAND4(...) VOC_WIRE_EXPAND3(VOC_WIRE_EXPAND3(VOC_WIRE_EXPAND3(VOC_WIRE_EXPAND3(__VA_ARGS__))))
#define VOC_WIRE_EXPAND3(...) VOC_WIRE_EXPAND2(VOC_WIRE_EXPAND2(VOC_WIRE_EXPAND2(VOC_WIRE_EXPAND2(__VA_ARGS__))))
#define VOC_WIRE_EXPAND2(...) VOC_WIRE_EXPAND1(VOC_WIRE_EXPAND1(VOC_WIRE_EXPAND1(VOC_WIRE_EXPAND1(__VA_ARGS__))))
#define VOC_WIRE_EXPAND1(...) __VA_ARGS__
#define VOC_WIRE_FOR_EACH(macro, ...) __VA_OPT__(VOC_WIRE_EXPAND(VOC_WIRE_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define VOC_WIRE_FOR_EACH_HELPER(macro, a1, ...) \
  macro(a1) __VA_OPT__(VOC_WIRE_FOR_EACH_AGAIN VOC_WIRE_PARENS(macro, __VA_ARGS__))
#define VOC_WIRE_FOR_EACH_AGAIN() VOC_WIRE_FOR_EACH_HELPER

// A field whose wire key is its member name.
#define VOC_FIELD(member, doc) ::vocarin::wire::make_field<VocExported>(#member, doc, &VocSelf::member)
// A field with an explicit wire key.
#define VOC_FIELD_KEY(member, key, doc) ::vocarin::wire::make_field<VocExported>(key, doc, &VocSelf::member)

// Declares a record; write it in the namespace of the type, after the type.
#define VOC_RECORD(Type, module, doc, ...)                                                   \
  [[maybe_unused]] constexpr auto voc_wire_info(::vocarin::wire::Tag<Type>) {                \
    using VocSelf [[maybe_unused]] = Type;                                                   \
    [[maybe_unused]] constexpr bool VocExported = true;                                      \
    return ::vocarin::wire::RecordInfo<Type, decltype(std::make_tuple(__VA_ARGS__))>{        \
        #Type, module, doc, std::source_location::current(), std::make_tuple(__VA_ARGS__)}; \
  }

// Declares a record that is read and written but never described for the
// front end (worker answers, catalog entries); it may hold i32, i64, u64.
#define VOC_INTERNAL_RECORD(Type, module, ...)                                                  \
  [[maybe_unused]] constexpr auto voc_wire_info(::vocarin::wire::Tag<Type>) {                   \
    using VocSelf [[maybe_unused]] = Type;                                                      \
    [[maybe_unused]] constexpr bool VocExported = false;                                        \
    return ::vocarin::wire::RecordInfo<Type, decltype(std::make_tuple(__VA_ARGS__)), false>{    \
        #Type, module, "", std::source_location::current(), std::make_tuple(__VA_ARGS__)};     \
  }

#define VOC_WIRE_VARIANT(entry) VOC_WIRE_VARIANT_I entry,
#define VOC_WIRE_VARIANT_I(enumerator, name, doc) \
  ::vocarin::wire::Variant<VocSelf> { VocSelf::enumerator, name, doc }

// Declares an enumeration; each variant as (Enumerator, "wire_name", "doc").
#define VOC_ENUM(Type, module, doc, ...)                                                 \
  [[maybe_unused]] constexpr auto voc_wire_info(::vocarin::wire::Tag<Type>) {            \
    using VocSelf [[maybe_unused]] = Type;                                               \
    constexpr std::array voc_variants{VOC_WIRE_FOR_EACH(VOC_WIRE_VARIANT, __VA_ARGS__)}; \
    return ::vocarin::wire::EnumInfo<Type, voc_variants.size()>{                         \
        #Type, module, doc, std::source_location::current(), voc_variants};              \
  }
