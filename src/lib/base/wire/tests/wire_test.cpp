// The wire layer: JSON form of declared types, reader error texts, type
// descriptions and their registry.
#include "lib/base/wire/command.hpp"
#include "lib/base/wire/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace vocarin::wire::testing {

// The two-line text and the empty one for green exist for the registry test, which checks how each
// is turned into a description.
enum class Colour { dark_red, green };
// Each entry gives the enumerator, its wire name and its description. Readers and writers go by
// the wire name, so it can differ from the enumerator.
VOC_ENUM(Colour, "tests/wire", "A colour.\nTwo lines.", (dark_red, "dark_red", "Red."), (green, "green", ""))

struct Inner {
  bool on = false;
  std::uint16_t small = 0;
};
// The order of the fields here is the order of keys when writing and of positions when reading
// from an array, so [true,9] sets on and then small.
VOC_RECORD(Inner, "tests/wire", "", VOC_FIELD(on, "Switch."), VOC_FIELD(small, ""))

struct Sample {
  std::string name;
  std::optional<std::string> note;
  float f = 0;
  double d = 0;
  std::uint32_t count = 0;
  Colour colour = Colour::green;
  std::vector<std::string> tags;
  Inner inner;
};
// The fields span text, nullable, both float widths, an integer, an enumeration, a list and a
// nested record. The registry test indexes them by position, from name at 0 to inner at 7, so keep
// the order.
VOC_RECORD(Sample, "tests/wire", "", VOC_FIELD(name, ""), VOC_FIELD(note, ""), VOC_FIELD(f, ""),
           VOC_FIELD(d, ""), VOC_FIELD(count, ""), VOC_FIELD(colour, ""), VOC_FIELD(tags, ""),
           VOC_FIELD(inner, ""))

struct Empty {};
VOC_RECORD(Empty, "tests/wire", "Nothing inside.")

struct Keyed {
  std::uint16_t protocol_version = 1;
};
// The second argument replaces the member name as the JSON key, in the written text and in the
// type description alike.
VOC_RECORD(Keyed, "tests/wire", "", VOC_FIELD_KEY(protocol_version, "protocolVersion", ""))

// A type that refers to itself through a list.
struct Tree {
  std::string label;
  std::vector<Tree> children;
};
// Describing children needs the shape of Tree while Tree itself is still being described, which
// works only if a type is entered in the registry before its fields are visited.
VOC_RECORD(Tree, "tests/wire", "", VOC_FIELD(label, ""), VOC_FIELD(children, ""))

struct Pair {
  std::string a;
  std::optional<std::uint32_t> b;
};
// One required and one nullable field, so the read tests can tell them apart: an object may leave
// out b but not a, while an array must hold both positions.
VOC_RECORD(Pair, "tests/wire", "", VOC_FIELD(a, ""), VOC_FIELD(b, ""))

// A record that never reaches the front end, with wide integers.
struct Span {
  std::int64_t t0_ms = 0;
  std::int32_t speaker = 0;
  std::uint64_t bytes = 0;
  float p = 0;
};
VOC_INTERNAL_RECORD(Span, "tests/wire", VOC_FIELD(t0_ms, ""), VOC_FIELD(speaker, ""), VOC_FIELD(bytes, ""),
                    VOC_FIELD(p, ""))

TEST(WireRead, InternalRecordsWithWideIntegers) {
  using nlohmann::json;
  // The third number is 2^64 - 1, the largest std::uint64_t; it would be lost if the reader passed
  // it through a signed integer or a double.
  auto s = read<Span>(json::parse("[-5, -1, 18446744073709551615, 0.5]"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->t0_ms, -5);
  EXPECT_EQ(s->bytes, 18446744073709551615ull);
  // Input given as an array is written back as an object; the writer has only that form for
  // records.
  EXPECT_EQ(write(*s), R"({"t0_ms":-5,"speaker":-1,"bytes":18446744073709551615,"p":0.5})");
  // One past the largest std::int32_t, 2147483647; the case after it is one below the smallest. A
  // number of the right kind but out of range is an invalid value, whereas 1.5 for an integer is
  // an invalid type.
  EXPECT_EQ(read<Span>(json::parse("[0, 2147483648, 0, 0]")).error(),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read<Span>(json::parse("[0, -2147483649, 0, 0]")).error(),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(read<Span>(json::parse("[1.5, 0, 0, 0]")).error(), "invalid type: floating point `1.5`, expected i64");
  // Must be refused, because a plain conversion would wrap -1 to 2^64 - 1.
  EXPECT_EQ(read<Span>(json::parse("[0, 0, -1, 0]")).error(), "invalid value: integer `-1`, expected u64");
  // Too large for a float (the maximum is about 3.4028235e38), yet read as infinity and not
  // reported as an error. The next line shows that the limit itself stays finite.
  EXPECT_EQ(read<Span>(json::parse("[0, 0, 0, 1e39]"))->p, std::numeric_limits<float>::infinity());
  EXPECT_EQ(read<Span>(json::parse("[0, 0, 0, -3.4028235e38]"))->p, -std::numeric_limits<float>::max());
}

TEST(WireWrite, FloatsIntegersNullsAndOrder) {
  Sample s;
  s.name = "x";
  s.f = 0.7f;
  s.d = 3.0;
  s.count = 7;
  s.colour = Colour::dark_red;
  s.tags = {"a", "b"};
  // Keys follow the declared order; sorted by name, colour would come first. The unset note is
  // written as null, not left out.
  EXPECT_EQ(write(s),
            R"({"name":"x","note":null,"f":0.7,"d":3.0,"count":7,"colour":"dark_red","tags":["a","b"],)"
            R"("inner":{"on":false,"small":0}})");
}

// Each case gives a float and a double with their expected texts, because the two widths need
// different shortest forms.
TEST(WireWrite, FloatForms) {
  struct Case {
    float f;
    double d;
    std::string f_text, d_text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 0.7f widened to double is about 0.699999988, so the text must be found at float precision to
  // read 0.7. Whole numbers keep ".0" and large ones are spelled out, so 1e6 gives 1000000.0.
  for (const Case& c : {Case{0.7f, 0.1, "0.7", "0.1"}, Case{1.0f, 1e6, "1.0", "1000000.0"},
                        Case{inf, nan, "null", "null"}, Case{-0.25f, -2.5, "-0.25", "-2.5"},
                        Case{16.0f, 123456789012345.0, "16.0", "123456789012345.0"},
                        Case{1.1f, 1.1, "1.1", "1.1"}}) {
    EXPECT_EQ(dump(to_value(c.f)), c.f_text);
    EXPECT_EQ(dump(to_value(c.d)), c.d_text);
  }
}

TEST(WireWrite, EmptyRecordKeyedFieldAndBadUtf8) {
  EXPECT_EQ(write(Empty{}), "{}");
  EXPECT_EQ(write(Keyed{}), R"({"protocolVersion":1})");
  // The byte FF cannot occur in valid UTF-8, so it is replaced by a single U+FFFD and the text
  // before it is kept.
  Pair p{"ok\xff", std::nullopt};
  EXPECT_EQ(write(p), "{\"a\":\"ok\xEF\xBF\xBD\",\"b\":null}");
}

// Fixes the exact wording of reader errors, which the read tests below rely on.
TEST(WireErrors, Grammar) {
  // The wording depends on the number of choices: one stands alone, two are joined by "or", and
  // three or more follow "one of".
  const std::string_view one[] = {"top"};
  const std::string_view two[] = {"bottom", "top"};
  const std::string_view three[] = {"min5", "immediately", "never"};
  EXPECT_EQ(unknown_variant("left", two), "unknown variant `left`, expected `bottom` or `top`");
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `top`");
  EXPECT_EQ(unknown_variant("MIN5", three),
            "unknown variant `MIN5`, expected one of `min5`, `immediately`, `never`");
  EXPECT_EQ(missing_field("to"), "missing field `to`");
  EXPECT_EQ(invalid_length(46, expect_fewer_elements), "invalid length 46, expected fewer elements in array");
  // A float always shows a fraction part, so that 5.0 cannot be mistaken for the integer 5 in a
  // message.
  EXPECT_EQ(unexpected_float(5.0), "floating point `5.0`");
  EXPECT_EQ(unexpected_float(1e21), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(unexpected_float(0.25), "floating point `0.25`");
  EXPECT_EQ(unexpected_string("a\"b\\c\n\x01"), R"(string "a\"b\\c\n\u{1}")");
  // A JSON null is called "unit value" in these messages.
  EXPECT_EQ(invalid_type_of(nlohmann::json(nullptr), expect_string), "invalid type: unit value, expected a string");
  EXPECT_EQ(invalid_type_of(nlohmann::json(-3), expect_u32), "invalid type: integer `-3`, expected u32");
  EXPECT_EQ(invalid_type_of(nlohmann::json::array(), expect_u32), "invalid type: sequence, expected u32");
  EXPECT_EQ(invalid_type_of(nlohmann::json::object(), expect_u32), "invalid type: map, expected u32");
  EXPECT_EQ(invalid_type_of(nlohmann::json(true), expect_u32), "invalid type: boolean `true`, expected u32");
}

TEST(WireRead, Primitives) {
  using nlohmann::json;
  struct Case {
    const char* text;
    std::string error;  // empty: accepted
  };
  // Returns an empty string for an accepted number and the error text otherwise, so each check
  // below fits in one comparison.
  auto u32 = [](const char* t) { auto r = read<std::uint32_t>(json::parse(t)); return r ? std::string() : r.error(); };
  EXPECT_EQ(u32("5000"), "");
  EXPECT_EQ(u32("-1"), "invalid value: integer `-1`, expected u32");
  // Refused although the value is whole: what counts is that the number was written as a float.
  EXPECT_EQ(u32("5.0"), "invalid type: floating point `5.0`, expected u32");
  // 4294967296 is 2^32, one past the largest std::uint32_t.
  EXPECT_EQ(u32("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(u32("\"5\""), "invalid type: string \"5\", expected u32");
  // The same numbers built in code, where nlohmann keeps them signed.
  EXPECT_EQ(*read<std::uint32_t>(json(3)), 3u);
  // Parsed text stores a non-negative number as unsigned, but this one is stored as signed, so the
  // range check has to hold for both storage kinds.
  EXPECT_EQ(read<std::uint32_t>(json(std::int64_t{4294967296})).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read<std::uint32_t>(json(-1)).error(), "invalid value: integer `-1`, expected u32");
  // The reverse is allowed: an integer is accepted where a float is expected.
  EXPECT_EQ(*read<float>(json::parse("1")), 1.0f);
  EXPECT_EQ(*read<float>(json::parse("0.25")), 0.25f);
  // 1e300 is a finite double, so it becomes infinite only when narrowed to float.
  EXPECT_TRUE(std::isinf(*read<float>(json::parse("1e300"))));
  EXPECT_EQ(read<float>(json::parse("\"x\"")).error(), "invalid type: string \"x\", expected f32");
  EXPECT_EQ(read<bool>(json::parse("1")).error(), "invalid type: integer `1`, expected a boolean");
  // The read succeeds and yields an empty optional; the arrow reaches through the result to that
  // optional.
  EXPECT_EQ(read<std::optional<std::uint32_t>>(json::parse("null"))->has_value(), false);
  EXPECT_EQ(read<std::vector<std::string>>(json::parse("\"a\"")).error(),
            "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(read<std::vector<std::string>>(json::parse("[\"a\",1]")).error(),
            "invalid type: integer `1`, expected a string");
}

// An enumeration can be given as its wire name or as an object with that name as the single key
// and null as the value.
TEST(WireRead, Enumerations) {
  using nlohmann::json;
  EXPECT_EQ(*read<Colour>(json::parse(R"("dark_red")")), Colour::dark_red);
  EXPECT_EQ(*read<Colour>(json::parse(R"({"green":null})")), Colour::green);
  // Names are matched with case, so "Green" is not green.
  EXPECT_EQ(read<Colour>(json::parse(R"("Green")")).error(),
            "unknown variant `Green`, expected `dark_red` or `green`");
  EXPECT_EQ(read<Colour>(json::parse(R"({"green":1})")).error(), "invalid type: integer `1`, expected unit");
  // No key and two keys give the same message, even though both names in the second case are
  // valid.
  EXPECT_EQ(read<Colour>(json::parse(R"({})")).error(), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read<Colour>(json::parse(R"({"green":null,"dark_red":null})")).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read<Colour>(json::parse("3")).error(), "invalid type: integer `3`, expected string or map");
}

TEST(WireRead, RecordsFromObjectsAndArrays) {
  using nlohmann::json;
  struct Case {
    const char* text;
    std::string error;
  };
  // Elements of an array are read before its excess length is checked: ["x",1,2] fails on length,
  // but [1,2,3] fails on its first element. Too short and too long arrays also have different
  // texts, the first naming the struct and its size.
  const Case cases[] = {
      {R"({"a":"x","b":2})", ""},
      {R"({"a":"x","zzz":[1,2]})", ""},  // unknown key ignored, nullable absent
      {R"(["x",2])", ""},
      {R"(["x",null])", ""},
      {R"({"b":2})", "missing field `a`"},
      {R"({"a":1})", "invalid type: integer `1`, expected a string"},
      {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements"},
      {R"(["x",1,2])", "invalid length 3, expected fewer elements in array"},
      {R"([1,2,3])", "invalid type: integer `1`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair"},
  };
  for (const Case& c : cases) {
    auto r = read<Pair>(json::parse(c.text));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
  auto ok = read<Pair>(json::parse(R"(["x",2])"));
  EXPECT_EQ(ok->a, "x");
  EXPECT_EQ(ok->b, 2u);

  // Nested records and ordered_json input.
  auto s = read<Sample>(Json::parse(
      R"({"name":"n","note":null,"f":0.5,"d":2,"count":3,"colour":"green","tags":[],"inner":[true,9]})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->inner.small, 9);
  EXPECT_TRUE(s->inner.on);
  // The input held d as the integer 2 and inner as an array; writing gives 2.0 and an object, so a
  // read followed by a write normalises the text.
  EXPECT_EQ(write(*s), R"({"name":"n","note":null,"f":0.5,"d":2.0,"count":3,"colour":"green","tags":[],"inner":{"on":true,"small":9}})");
}

TEST(WireRead, ArraysStopAtFirstBadElement) {
  using nlohmann::json;
  EXPECT_TRUE(read_array<Pair>(json::parse("[]"))->empty());
  auto two = read_array<Pair>(json::parse(R"([{"a":"x"},["y",1]])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // The third element is bad too and alone would give a missing field error; getting the length
  // error of the second shows that reading stopped there.
  EXPECT_EQ(read_array<Pair>(json::parse(R"([{"a":"x"},["y"],{"b":1}])")).error(),
            "invalid length 1, expected struct Pair with 2 elements");
  EXPECT_EQ(read_array<Pair>(json::parse("{}")).error(), "invalid type: map, expected a sequence");
}

TEST(WireRegistry, DescriptionsAndReferences) {
  TypeRegistry reg;
  // Registering gives back only a reference to the type; the full description is kept in the
  // registry and has to be looked up.
  TypeShape first = register_type<Sample>(reg);
  TypeShape again = register_type<Sample>(reg);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.kind, TypeShape::Kind::reference);
  EXPECT_EQ(reg.size(), 3u);  // Sample, Colour and Inner, nested ones completed too
  const TypeDescription* colour = reg.find(identity_of<Colour>());
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->doc, " A colour.\n Two lines.");
  ASSERT_EQ(colour->shape.variants.size(), 2u);
  EXPECT_EQ(colour->shape.variants[0].name, "dark_red");
  EXPECT_EQ(colour->shape.variants[0].doc, " Red.");
  // An empty description stays empty and does not become a single space.
  EXPECT_EQ(colour->shape.variants[1].doc, "");

  const TypeDescription* sample = reg.find("Sample");
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->module, "tests/wire");
  EXPECT_EQ(sample->location.file, "src/lib/base/wire/tests/wire_test.cpp");
  EXPECT_GT(sample->location.line, 0u);
  const auto& f = sample->shape.fields;
  // The fields are indexed up to 7 below, so a wrong count must end the test here.
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[1].shape.kind, TypeShape::Kind::nullable);
  // A nullable field is a wrapper, and the type of its value sits one level down in inner.
  EXPECT_EQ(f[1].shape.inner->primitive, Primitive::text);
  EXPECT_EQ(f[2].shape.primitive, Primitive::f32);
  EXPECT_EQ(f[3].shape.primitive, Primitive::f64);
  EXPECT_EQ(f[4].shape.primitive, Primitive::u32);
  EXPECT_EQ(f[5].shape, TypeShape::make_reference(identity_of<Colour>()));
  EXPECT_EQ(f[6].shape.kind, TypeShape::Kind::list);
  EXPECT_EQ(f[7].shape.reference.name, "Inner");
  EXPECT_EQ(reg.find("Inner")->shape.fields[0].doc, " Switch.");
  // A placeholder left behind would mean that a type was begun but its description never stored.
  for (const auto& id : reg.identities()) EXPECT_FALSE(reg.is_placeholder(id));
}

TEST(WireRegistry, EmptyRecordSelfReferenceAndOrder) {
  TypeRegistry reg;
  register_type<Empty>(reg);
  const TypeDescription* e = reg.find("Empty");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->shape.kind, TypeShape::Kind::record);
  EXPECT_TRUE(e->shape.fields.empty());
  EXPECT_EQ(e->doc, " Nothing inside.");

  register_type<Tree>(reg);
  const TypeDescription* t = reg.find("Tree");
  ASSERT_NE(t, nullptr);
  // The list element is a reference back to Tree and not a copy of its shape, which keeps the
  // description finite.
  EXPECT_EQ(*t->shape.fields[1].shape.inner, TypeShape::make_reference(identity_of<Tree>()));

  register_type<Keyed>(reg);
  EXPECT_EQ(reg.find("Keyed")->shape.fields[0].name, "protocolVersion");
  EXPECT_EQ(reg.find("Keyed")->shape.fields[0].shape.primitive, Primitive::u16);

  // Identities come sorted by name; the registration order was Empty, Tree, Keyed.
  auto ids = reg.identities();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].name, "Empty");
  EXPECT_EQ(ids[1].name, "Keyed");
  EXPECT_EQ(ids[2].name, "Tree");
  EXPECT_NE(identity_value<Empty>(), identity_value<Keyed>());
  // Same name, different value: ordered by the value.
  EXPECT_LT((TypeIdentity{"A", 1}), (TypeIdentity{"A", 2}));
  EXPECT_LT((TypeIdentity{"A", 9}), (TypeIdentity{"B", 1}));
  // The identity value is a hash of the module and the type name, computable at compile time.
  // Moving a type to another module or renaming it therefore changes its identity, while changing
  // its fields does not.
  static_assert(identity_value<Empty>() == fnv1a64("tests/wire", "Empty"));
}

TEST(WireRegistryDeathTest, IdentityCollisionStops) {
  // begin ends the process on a collision, so EXPECT_EXIT runs the block in a child process and
  // checks its exit code and error output. The value 7 is set by hand because two names with equal
  // hashes are hard to find.
  EXPECT_EXIT(
      {
        TypeRegistry reg;
        reg.begin({"First", 7});
        reg.begin({"Second", 7});
      },
      ::testing::ExitedWithCode(101), "type identity collision: `First` and `Second`");
}

// The template takes the result type first and the argument types after it; the argument names
// come separately and are matched to the types by position.
TEST(WireCommand, DescribesArgumentsAndResult) {
  TypeRegistry reg;
  auto plain = describe_command<Sample>(reg, "get_sample", "Gives a sample.", false, {});
  EXPECT_EQ(plain.name, "get_sample");
  EXPECT_EQ(plain.doc, " Gives a sample.");
  EXPECT_TRUE(plain.arguments.empty());
  EXPECT_FALSE(plain.error.has_value());
  EXPECT_EQ(plain.result.reference.name, "Sample");
  // Describing a command also registers its result type together with the types nested in it.
  EXPECT_NE(reg.find("Inner"), nullptr);

  // An std::expected is split in two: its value type becomes the result, here unit for void, and
  // its error type fills the optional error.
  auto fallible = describe_command<std::expected<void, std::string>, std::string, bool>(
      reg, "set_pin", "", true, {"id", "pinned"});
  EXPECT_TRUE(fallible.asynchronous);
  EXPECT_EQ(fallible.result.kind, TypeShape::Kind::unit);
  ASSERT_TRUE(fallible.error.has_value());
  EXPECT_EQ(fallible.error->primitive, Primitive::text);
  ASSERT_EQ(fallible.arguments.size(), 2u);
  EXPECT_EQ(fallible.arguments[1].first, "pinned");
  EXPECT_EQ(fallible.arguments[1].second.primitive, Primitive::boolean);
}

}  // namespace vocarin::wire::testing
