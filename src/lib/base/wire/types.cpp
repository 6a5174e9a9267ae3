/*
 * Builds and compares the shapes that describe wire types, and keeps the registry of their
 * descriptions. A type is entered in two steps: begin stores an empty placeholder and complete
 * fills it, so a type that contains itself can be met again while it is being described. Lookups
 * give null until the second step is done. Shapes point to other named types by identity, so the
 * registry is what links them.
 */
#include "lib/base/wire/types.hpp"

#include <cstdio>
#include <unistd.h>

namespace vocarin::wire {

TypeShape TypeShape::make_primitive(Primitive p) {
  TypeShape s;
  s.kind = Kind::primitive;
  s.primitive = p;
  return s;
}

// The inner shape is shared and const, so copies of the outer one can point to the same object.
TypeShape TypeShape::make_nullable(TypeShape inner) {
  TypeShape s;
  s.kind = Kind::nullable;
  s.inner = std::make_shared<const TypeShape>(std::move(inner));
  return s;
}

TypeShape TypeShape::make_list(TypeShape element) {
  TypeShape s;
  s.kind = Kind::list;
  s.inner = std::make_shared<const TypeShape>(std::move(element));
  return s;
}

TypeShape TypeShape::make_reference(TypeIdentity id) {
  TypeShape s;
  s.kind = Kind::reference;
  s.reference = std::move(id);
  return s;
}

TypeShape TypeShape::make_unit() { return TypeShape{}; }

// References are equal when their identities are, without following them, so comparing
// self-referring types comes to an end.
bool operator==(const TypeShape& a, const TypeShape& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TypeShape::Kind::record: return a.fields == b.fields;
    case TypeShape::Kind::enumeration: return a.variants == b.variants;
    case TypeShape::Kind::primitive: return a.primitive == b.primitive;
    case TypeShape::Kind::nullable:
    case TypeShape::Kind::list:
      // If either pointer is null, the shapes are equal only when both are.
      return a.inner && b.inner ? *a.inner == *b.inner : a.inner == b.inner;
    case TypeShape::Kind::reference: return a.reference == b.reference;
    case TypeShape::Kind::unit: return true;
  }
  return false;
}

// Puts a space before each line: "a\nb" becomes " a\n b".
std::string doc_text(std::string_view doc) {
  if (doc.empty()) return {};
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto nl = doc.find('\n', start);
    if (!out.empty() || start > 0) out += '\n';
    out += ' ';
    out += doc.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool TypeRegistry::begin(const TypeIdentity& id) {
  // False covers both a finished type and one still in progress, which is what stops recursion.
  if (entries_.contains(id)) return false;
  // On a known value, emplace keeps the first name, so the check below can compare the two.
  auto [it, inserted] = names_by_value_.emplace(id.value, id.name);
  if (!inserted && it->second != id.name) {
    // Two types share one identity: events would reach the wrong listener.
    std::fprintf(stderr, "type identity collision: `%s` and `%s` share %016llx\n",
                 it->second.c_str(), id.name.c_str(), static_cast<unsigned long long>(id.value));
    std::fflush(stderr);
    // _exit does not flush stdio buffers, hence the explicit fflush before it.
    _exit(101);
  }
  entries_.emplace(id, std::nullopt);
  return true;
}

void TypeRegistry::complete(const TypeIdentity& id, TypeDescription description) {
  entries_[id] = std::move(description);
}

const TypeDescription* TypeRegistry::find(const TypeIdentity& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second) return nullptr;
  return &*it->second;
}

// With equal names in different modules, the first completed entry in map order is returned.
const TypeDescription* TypeRegistry::find(std::string_view name) const {
  for (const auto& [id, entry] : entries_) {
    if (id.name == name && entry) return &*entry;
  }
  return nullptr;
}

bool TypeRegistry::is_placeholder(const TypeIdentity& id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && !it->second;
}

std::vector<TypeIdentity> TypeRegistry::identities() const {
  std::vector<TypeIdentity> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

}  // namespace vocarin::wire
