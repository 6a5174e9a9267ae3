// Descriptions of the types that cross to the front end, kept in one
// in-memory registry while the application is assembled. The registry is
// the program's statement of its front-end interface as data.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocarin::wire {

// FNV-1a (64 bit) of "module::Name": fixed for the build, distinct per type.
constexpr std::uint64_t fnv1a64(std::string_view module, std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto eat = [&h](std::string_view s) {
    for (char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ull;
    }
  };
  eat(module);
  eat("::");
  eat(name);
  return h;
}

// The identity of one named type; ordered by name (byte-wise), then value.
struct TypeIdentity {
  std::string name;
  std::uint64_t value = 0;

  friend bool operator==(const TypeIdentity&, const TypeIdentity&) = default;
  friend std::strong_ordering operator<=>(const TypeIdentity& a, const TypeIdentity& b) {
    if (auto c = a.name.compare(b.name); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.value <=> b.value;
  }
};

enum class Primitive { u16, u32, f32, f64, boolean, text };

struct TypeShape;
struct FieldDescription;
struct VariantDescription;

// What a value of a type looks like.
struct TypeShape {
  enum class Kind { record, enumeration, primitive, nullable, list, reference, unit };
  Kind kind = Kind::unit;
  std::vector<FieldDescription> fields;      // record
  std::vector<VariantDescription> variants;  // enumeration
  Primitive primitive = Primitive::boolean;  // primitive
  std::shared_ptr<const TypeShape> inner;    // nullable, list
  TypeIdentity reference;                    // reference (no generic arguments)

  static TypeShape make_primitive(Primitive p);
  static TypeShape make_nullable(TypeShape inner);
  static TypeShape make_list(TypeShape element);
  static TypeShape make_reference(TypeIdentity id);
  static TypeShape make_unit();

  friend bool operator==(const TypeShape& a, const TypeShape& b);
};

struct FieldDescription {
  std::string name;  // the JSON key
  std::string doc;
  TypeShape shape;
  bool optional = false;   // every key is always written
  bool flattened = false;
  std::optional<std::string> deprecation;
  friend bool operator==(const FieldDescription&, const FieldDescription&) = default;
};

struct VariantDescription {
  std::string name;  // the wire name
  std::string doc;
  bool skipped = false;
  std::optional<std::string> deprecation;
  friend bool operator==(const VariantDescription&, const VariantDescription&) = default;
};

struct SourceLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

struct TypeDescription {
  std::string name;
  std::string module;
  std::string doc;
  std::optional<std::string> deprecation;
  SourceLocation location;
  std::vector<std::string> generics;
  TypeShape shape;
};

// Doc text as the descriptions keep it: every line with a leading blank,
// lines joined by a line feed; empty stays empty.
std::string doc_text(std::string_view doc);

// Ordered map from identity to a placeholder (being described) or a
// complete description.
class TypeRegistry {
 public:
  // True when the identity has an entry, complete or placeholder.
  bool contains(const TypeIdentity& id) const { return entries_.contains(id); }
  // Inserts a placeholder; false when an entry exists. Two different names
  // with one identity value stop the program.
  bool begin(const TypeIdentity& id);
  void complete(const TypeIdentity& id, TypeDescription description);

  // The complete description, or nothing (absent or still a placeholder).
  const TypeDescription* find(const TypeIdentity& id) const;
  const TypeDescription* find(std::string_view name) const;
  bool is_placeholder(const TypeIdentity& id) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<TypeIdentity> identities() const;

 private:
  std::map<TypeIdentity, std::optional<TypeDescription>> entries_;
  std::map<std::uint64_t, std::string> names_by_value_;
};

// One front-end command: name, asynchronous flag, the arguments the caller
// gives (never the ones the framework supplies), result and doc text.
struct CommandDescription {
  std::string name;
  bool asynchronous = false;
  std::vector<std::pair<std::string, TypeShape>> arguments;
  TypeShape result;                      // success shape (unit when none)
  std::optional<TypeShape> error;        // text shape for fallible commands
  std::string doc;
  std::optional<std::string> deprecation;
};

}  // namespace vocarin::wire
