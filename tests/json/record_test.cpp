/*
 * Checks how records, enumerations and variants are read from JSON and written back, using the
 * types of test_records.hpp. There are two reading paths: values met while walking the text fail
 * with a line and column, while values first collected and then decoded, such as the body of a
 * tagged Command, fail without a position of their own. The same mistake can therefore give
 * different texts, and several tests run both paths side by side. Failures go through
 * expect_errors, which compares whole texts; successful reads are checked on the resulting values.
 */
#include <gtest/gtest.h>

#include <string>

#include "error_cases.hpp"
#include "json/record.hpp"

namespace talvo::json::testing {
namespace {

// An unsuitable scalar is reported at its last byte, a wrong array at its opening bracket. A
// duplicate is found as soon as the second key has been read, before its value: in the `name` row
// that key ends at byte 18. Null suits the optional `scale` but not `count`, whose default applies
// when the key is absent.
TEST(JsonRecord, ObjectFormPresenceAndKeys) {
  expect_errors<Needs>({
      {R"({"name":"a","comment":{"x":[1,{"y":null}]},"Name":1})", ""},  // extra keys skipped
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","scale":null})", ""},
      {R"({"name":"a","count":null})", "invalid type: null, expected u32 at line 1 column 24"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","count":"2"})", "invalid type: string \"2\", expected u32 at line 1 column 23"},
      {R"({"name":"a","scale":[1]})", "invalid type: sequence, expected f64 at line 1 column 21"},
      {R"("x")", "invalid type: string \"x\", expected struct NeedsRequest at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct NeedsRequest at line 1 column 1"},
  });
  // The keys stand in another order than the fields, so this shows that the object form matches by
  // name. The null leaves `scale` empty.
  const Needs n = read_request<Needs>(R"({"count":4,"scale":null,"name":"a\"b"})");
  EXPECT_EQ(n, (Needs{"a\"b", std::nullopt, 4}));
  EXPECT_EQ(read_request<Needs>(R"({"name":"x","scale":2})").scale, 2.0);
}

// An alias and its main name fill the same field, so giving both is a duplicate whichever comes
// first, and the error uses the main name. A null for `tol` or `format` fails because they have
// defaults but are not optional. The enumeration words it differently, as it looks for a string or
// an object.
TEST(JsonRecord, AliasesDefaultsAndNulls) {
  expect_errors<Solver>({
      {R"({"initial_vector":[[1,0]],"v0":[[1,0]]})", "duplicate field `initial_vector` at line 1 column 30"},
      {R"({"v0":[],"initial_vector":[]})", "duplicate field `initial_vector` at line 1 column 25"},
      {R"({"tol":null})", "invalid type: null, expected f64 at line 1 column 11"},
      {R"({"format":null})", "expected value at line 1 column 11"},
      {R"({"method":null,"initial_vector":null})", ""},
  });
  EXPECT_EQ(read_request<Solver>("{}"), Solver{});
  // The alias fills initial_vector, and each inner pair is read as real and imaginary part, with
  // whole numbers taken as doubles.
  const Solver s = read_request<Solver>(R"({"v0":[[1,2],[3.5,-0.25]],"tol":1e-8,"k":2})");
  EXPECT_EQ(s.initial_vector, (std::vector<Complex>{{1, 2}, {3.5, -0.25}}));
  EXPECT_EQ(s.tol, 1e-8);
  EXPECT_EQ(s.k, 2u);
}

// Elements are matched to fields by position. The length in a "too short" error is the index of
// the first field that may not be left out, not always the number of elements written: for Solver,
// `[]` gets past four fields that can be cut off and stops at `method`, index 4. An extra element
// is reported at its first byte, so the `4` after `["a",null,3,` is column 13.
TEST(JsonRecord, ArrayForm) {
  expect_errors<Needs>({
      {R"(["a",null,3])", ""},
      {R"(["a",2])", ""},
      {R"([])", "invalid length 0, expected struct NeedsRequest with 3 elements at line 1 column 2"},
      // An optional field is not optional at the array end.
      {R"(["a"])", "invalid length 1, expected struct NeedsRequest with 3 elements at line 1 column 5"},
      {R"(["a",null,3,4])", "trailing characters at line 1 column 13"},
      {R"(["a",null,3,])", "trailing comma at line 1 column 13"},
      {R"(["a",null,3 4])", "expected `,` or `]` at line 1 column 13"},
  });
  // Default and optional-at-end fields may be cut off, but not a plain
  // optional field after them.
  EXPECT_EQ(read_error<Solver>("[]"),
            "invalid length 4, expected struct SolverRequest with 5 elements at line 1 column 2");
  // Writing out each default gives the same record as an empty object does.
  EXPECT_EQ(read_request<Solver>("[6,null,0.0,\"dense\",null]"), Solver{});
  const Solver s = read_request<Solver>("[3,null,0.5,\"csr\",null]");
  EXPECT_EQ(s.k, 3u);
  EXPECT_EQ(s.tol, 0.5);
  EXPECT_FALSE(s.initial_vector);
  // The missing third element leaves `count` at its default of 1.
  EXPECT_EQ(read_request<Needs>(R"(["a",2])"), (Needs{"a", 2.0, 1}));
}

// The spelling decides the kind of number before the width is checked. A fraction or exponent
// makes it floating point even when the value is whole, and so does an integer that fits neither
// 64-bit range, such as 18446744073709551616, which is 2^64. Those fail as a wrong type; an
// integer that is read as such but does not fit the field fails as a wrong value. `-0` is accepted
// for an unsigned field.
TEST(JsonRecord, Integers) {
  const std::vector<ErrorCase> cases = {
      {R"({"usize":3.0})", "invalid type: floating point `3.0`, expected usize at line 1 column 12"},
      {R"({"u64":3e0})", "invalid type: floating point `3.0`, expected u64 at line 1 column 10"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27"},
      {R"({"u64":18446744073709551615,"usize":-0})", ""},
      {R"({"u32":4294967295,"u16":65535,"i32":-2147483648,"i8":-128})", ""},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
      {R"({"i8":128})", "invalid value: integer `128`, expected i8 at line 1 column 9"},
      {R"({"i8":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 10"},
      {R"({"i32":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e+18`, expected i32 at line 1 column 27"},
      {R"({"i8":true})", "invalid type: boolean `true`, expected i8 at line 1 column 10"},
      {R"({"u16":{}})", "invalid type: map, expected u16 at line 1 column 8"},
  };
  expect_errors<Ints>(cases);
  // The aggregate lists the members in declaration order, not in the order of the text: the 0 is
  // the absent `u32`, and `u16` comes before the two signed fields.
  const Ints v = read_request<Ints>(R"({"usize":7,"u64":18446744073709551615,"i32":-5,"i8":127,"u16":9})");
  EXPECT_EQ(v, (Ints{7, 18446744073709551615u, 0, 9, -5, 127}));
  // A number field takes integers too.
  EXPECT_EQ(read_request<Solver>(R"({"tol":3})").tol, 3.0);
  // 2^64 + 1 has no double of its own and rounds to 2^64, so the two literals differ in their last
  // digit on purpose.
  EXPECT_EQ(read_request<Solver>(R"({"tol":18446744073709551617})").tol, 18446744073709551616.0);
}

// A complex number is an array of exactly two numbers. While walking the text, a third element is
// met before its count is known and is reported as trailing characters where it stands.
TEST(JsonRecord, ComplexValues) {
  expect_errors<Solver>({
      {R"({"v0":[[1]]})", "invalid length 1, expected an array of length 2 at line 1 column 10"},
      {R"({"v0":[[]]})", "invalid length 0, expected an array of length 2 at line 1 column 9"},
      {R"({"v0":[[1,0,0]]})", "trailing characters at line 1 column 13"},
      {R"({"v0":[{"re":1}]})", "invalid type: map, expected an array of length 2 at line 1 column 8"},
      {R"({"v0":[[1,"0"]]})", "invalid type: string \"0\", expected f64 at line 1 column 13"},
      {R"({"v0":{}})", "invalid type: map, expected a sequence at line 1 column 7"},
  });
  // Inside a collected value the too-long text counts the elements.
  expect_errors<Command>({
      {R"({"operation":"apply","handle":"h","coefficient":[1,0,0]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"operation":"apply","handle":"h","coefficient":[1]})",
       "invalid length 1, expected an array of length 2"},
  });
}

// An enumeration value is either a string or an object with one key, the variant name, whose value
// carries no data: null or an empty object. For a number the two paths differ: a collected value
// names its type, while the text walk reports an expected value at a position.
TEST(JsonRecord, StringEnumerations) {
  // The names appear in declaration order. A list of more than two opens with "one of"; the two
  // names of Method are joined with "or" instead.
  const std::string list = "one of `dense`, `csc`, `csr`, `dia`, `matrix_free`";
  // Within a collected value.
  const std::vector<ErrorCase> collected = {
      {R"({"operation":"apply","handle":"h","format":"CSR"})", "unknown variant `CSR`, expected " + list},
      {R"({"operation":"apply","handle":"h","format":{"csr":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"operation":"apply","handle":"h","format":{"csr":[]}})", "invalid type: sequence, expected unit"},
      {R"({"operation":"apply","handle":"h","format":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"operation":"apply","handle":"h","format":{"csr":null,"dia":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"operation":"apply","handle":"h","format":{"CSR":null}})",
       "unknown variant `CSR`, expected " + list},
      {R"({"operation":"apply","handle":"h","format":2})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"operation":"apply","handle":"h","format":null})", "invalid type: null, expected string or map"},
      {R"({"operation":"apply","handle":"h","needs":{"name":"a","count":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
  };
  expect_errors<Command>(collected);
  // Apply starts out with Csr, so finding Dia shows that each spelling was really read. The last
  // form adds spaces inside both objects.
  for (const char* form : {R"("dia")", R"({"dia":null})", R"({"dia":{}})", R"({ "dia" : { } })"}) {
    const Command c =
        read_request<Command>(std::string(R"({"operation":"apply","handle":"h","format":)") + form + "}");
    EXPECT_EQ(std::get<Apply>(c).format, Format::Dia) << form;
  }
  // In the array form the tag is the first element and the fields follow in order: handle,
  // vectors, format, needs. The null for `needs` has to be written, since that field is not
  // optional at the array end, while `coefficient` and `ints` may be cut off.
  EXPECT_EQ(std::get<Apply>(read_request<Command>(R"(["apply","h",[],"csr",null])")).format, Format::Csr);
  // While walking the text.
  expect_errors<Solver>({
      {R"({"method":"FTLM"})", "unknown variant `FTLM`, expected `ftlm` or `ltlm` at line 1 column 16"},
      {R"({"format":"csr"})", ""},
      {R"({"format":{"csr":null}})", ""},
      {R"({"format":{"csr":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"format":{"csr":null,"a":1}})", "expected value at line 1 column 22"},
      {R"({"format":2})", "expected value at line 1 column 11"},
      {R"({"format":{"bad":null}})", "unknown variant `bad`, expected " + list + " at line 1 column 16"},
  });
  // Checking `method` shows that the reader has moved past the closing brace of the object form
  // and goes on with the next key.
  EXPECT_EQ(read_request<Solver>(R"({"format":{"matrix_free":null},"method":"ltlm"})").method, Method::Ltlm);
}

// Failures of the tag itself have a position, and those that suggest the wrong overall shape also
// get the hint on how to write the object. Once the tag is known, the body is decoded from
// collected values and its failures have no position. Lengths leave the tag out:
// `["release","3","4"]` counts 2. What follows the command in the text is still checked, so a
// stray `x` or a trailing comma fails with a position.
TEST(JsonRecord, CommandSelector) {
  expect_errors<Command>({
      {"[]", "missing field `operation` at line 1 column 2"
       "; write an object {\"operation\": ..., ...} with `operation` set to one of `describe`, `release`, `apply`"},
      {R"({"handle":"3"})", "missing field `operation` at line 1 column 14"
       "; write an object {\"operation\": ..., ...} with `operation` set to one of `describe`, `release`, `apply`"},
      {R"("release")",
       "invalid type: string \"release\", expected internally tagged enum CommandRequest at line 1 column 9"
       "; write an object {\"operation\": ..., ...} with `operation` set to one of `describe`, `release`, `apply`"},
      {R"({"operation":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 14"
       "; write an object {\"operation\": ..., ...} with `operation` set to one of `describe`, `release`, `apply`"},
      {R"({"operation":"release","operation":"release","handle":"1"})",
       "duplicate field `operation` at line 1 column 34"},
      {R"({"operation":"RELEASE"})",
       "unknown variant `RELEASE`, expected one of `describe`, `release`, `apply` at line 1 column 22"},
      {R"({"operation":"release"})", "missing field `handle`"},
      {R"({"operation":"release","handle":3})", "invalid type: integer `3`, expected a string"},
      {R"(["release","3","4"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["release"])", "invalid length 0, expected struct variant CommandRequest::Release with 1 element"},
      {R"({"operation":"release","handle":"1"} x)", "trailing characters at line 1 column 38"},
      {R"({"operation":"release","handle":"1",})", "trailing comma at line 1 column 37"},
  });
  // The tag may stand first, last or at the head of an array. Unknown keys are skipped whatever
  // their value, here a number and an array.
  const Command first = read_request<Command>(R"({"operation":"release","handle":"3","note":1})");
  const Command last = read_request<Command>(R"({"note":[1],"handle":"3","operation":"release"})");
  const Command array = read_request<Command>(R"(["release","3"])");
  for (const Command* c : {&first, &last, &array}) {
    // Index 1 is Release, the second alternative. ASSERT_EQ ends the test here on a mismatch,
    // before std::get would throw.
    ASSERT_EQ(c->index(), 1u);
    EXPECT_EQ(std::get<Release>(*c).handle, "3");
  }
}

// A basis inside a command is a collected value, where the tag may also be the index of the
// alternative: 0 reads as `spin`, and 3 is out of range for three alternatives. A negative or
// floating-point number is not an index at all and fails as a wrong type, with the hint. Read from
// the text instead, as in Solve below, an integer tag is refused even when it is 0.
TEST(JsonRecord, NestedEnumerations) {
  // Inside a command: integer selectors, no positions.
  expect_errors<Command>({
      {R"({"operation":"describe","basis":{"kind":0,"sites":4}})", ""},
      {R"({"operation":"describe","basis":{"kind":3,"sites":4}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"operation":"describe","basis":{"kind":-1}})",
       "invalid type: integer `-1`, expected variant identifier"
       "; write an object {\"kind\": ..., ...} with `kind` set to one of `spin`, `boson`, `empty`"},
      {R"({"operation":"describe","basis":{"kind":1.0}})",
       "invalid type: floating point `1.0`, expected variant identifier"
       "; write an object {\"kind\": ..., ...} with `kind` set to one of `spin`, `boson`, `empty`"},
      // An array form that opens with the record's values, not its tag.
      {R"({"operation":"describe","basis":[[1,0]]})",
       "invalid type: sequence, expected variant identifier"
       "; write an object {\"kind\": ..., ...} with `kind` set to one of `spin`, `boson`, `empty`"},
      {R"({"operation":"describe","basis":{"kind":"spin"}})", "missing field `sites`"},
      {R"({"operation":"describe","basis":{"kind":"spin","kind":"spin"}})", "duplicate field `kind`"},
      {R"({"operation":"describe","basis":{"sites":1}})", "missing field `kind`"
       "; write an object {\"kind\": ..., ...} with `kind` set to one of `spin`, `boson`, `empty`"},
      {R"({"operation":"describe","basis":[]})", "missing field `kind`"
       "; write an object {\"kind\": ..., ...} with `kind` set to one of `spin`, `boson`, `empty`"},
      {R"({"operation":"describe","basis":"spin"})",
       "invalid type: string \"spin\", expected internally tagged enum BasisRequest"
       "; write an object {\"kind\": ..., ...} with `kind` set to one of `spin`, `boson`, `empty`"},
      {R"({"operation":"describe","basis":["empty",1,2]})",
       "invalid length 2, expected 0 elements in sequence"},
      {R"({"operation":"describe","basis":["boson"]})",
       "invalid length 0, expected struct variant BasisRequest::Boson with 2 elements"},
      {R"({"operation":"describe","basis":["boson",2,70000]})",
       "invalid value: integer `70000`, expected u16"},
  });
  // The single element after the tag fills `sites`, and `cutoff` keeps its default of 2.
  const Command c = read_request<Command>(R"({"operation":"describe","basis":["boson",5]})");
  EXPECT_EQ(std::get<Boson>(std::get<Describe>(c).basis), (Boson{5, 2}));
  // An alternative without fields still skips unknown keys in the object form, whereas its array
  // form refuses elements after the tag.
  const Command unit = read_request<Command>(R"({"operation":"describe","basis":{"kind":"empty","x":[1]}})");
  EXPECT_EQ(std::get<Describe>(unit).basis.index(), 2u);

  // Read from a record while walking the text: failures inside a collected
  // value take the position where the reader stood after it.
  expect_errors<Solve>({
      {R"({"basis":{"kind":"spin","sites":3,"magnetization":-1}})", ""},
      {R"({"basis":{"kind":0,"sites":3}})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 18"
       "; write an object {\"kind\": ..., ...} with `kind` set to one of `spin`, `boson`, `empty`"},
      {R"({"basis":{"kind":"spin"}})", "missing field `sites` at line 1 column 24"},
      {"{\"basis\":{\"kind\":\"spin\",\n\"sites\":1.5}}",
       "invalid type: floating point `1.5`, expected usize at line 2 column 12"},
      {R"({"basis":["spin",1,null,3]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 26"},
      {R"({"basis":{"kind":"spin","sites":1},"solver":{"k":-3}})",
       "invalid value: integer `-3`, expected usize at line 1 column 51"},
      {R"({"basis":{"kind":"spin","sites":1},"groups":[[1,2],{"sites":[0],"phase":[0,1]},"x"]})",
       "data did not match any variant of untagged enum Group at line 1 column 82"},
      {R"({"basis":{"kind":"spin","sites":1},"groups":[{"sites":[0]}]})",
       "data did not match any variant of untagged enum Group at line 1 column 58"},
      {R"({"basis":{"kind":"spin","sites":1},"parameters":{"a":[1,0],"a":[2,0]}})", ""},
      {R"({"basis":{"kind":"spin","sites":1},"parameters":[]})",
       "invalid type: sequence, expected a map at line 1 column 49"},
  });
  // A repeated key in the `parameters` map is not an error, unlike a repeated record field: the
  // later value replaces the earlier one, so `a` ends as 2 and the map has two entries, not three.
  const Solve s = read_request<Solve>(
      R"({"basis":{"sites":8,"kind":"spin"},"groups":[[1,2],{"sites":[0],"phase":[0,1]}],"parameters":{"b":[1,0],"a":[1,0],"a":[2,0]}})");
  EXPECT_EQ(std::get<Spin>(s.basis).sites, 8u);
  // The size has to be right before the elements are indexed, so this one is an ASSERT.
  ASSERT_EQ(s.groups.size(), 2u);
  // With no tag, the shape of each element picks the alternative: a bare list of integers becomes
  // the vector, an object with both `sites` and `phase` becomes WithPhase. An object without
  // `phase` matches neither and fails.
  EXPECT_EQ(std::get<1>(s.groups[0]), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(std::get<0>(s.groups[1]), (WithPhase{{0}, {0, 1}}));
  ASSERT_TRUE(s.parameters);
  EXPECT_EQ(s.parameters->size(), 2u);
  EXPECT_EQ(s.parameters->at("a"), Complex(2, 0));
}

// Inside a collected value a tag standing first is read at once; the
// outcome is the same as when the tag stands anywhere else, and a second tag
// still wins over any failure of the body.
TEST(JsonRecord, TagFirstInCollectedValues) {
  // Four spellings of one value, with the tag first or last and by name or by index. In the last
  // one the `kind` inside `x` belongs to a skipped value, so it does not count as a second tag.
  for (const char* basis :
       {R"({"kind":"boson","sites":2,"cutoff":3})", R"({"sites":2,"kind":"boson","cutoff":3})",
        R"({"sites":2,"cutoff":3,"kind":1})", R"({"kind":1,"x":{"kind":2},"sites":2,"cutoff":3})"}) {
    const Command c = read_request<Command>(std::string(R"({"operation":"describe","basis":)") + basis + "}");
    EXPECT_EQ(std::get<Boson>(std::get<Describe>(c).basis), (Boson{2, 3})) << basis;
  }
  // The first four rows each hold a second tag next to another possible complaint: a wrong type,
  // an unknown variant, the same tag again, a repeated `sites`. The duplicate tag is what gets
  // reported. Without it, as in the rows after them, the failure of the body or of the tag value
  // comes through.
  expect_errors<Command>({
      {R"({"operation":"describe","basis":{"kind":"boson","cutoff":"x","kind":"spin"}})",
       "duplicate field `kind`"},
      {R"({"operation":"describe","basis":{"kind":"nope","sites":1,"kind":"spin"}})",
       "duplicate field `kind`"},
      {R"({"operation":"describe","basis":{"kind":"boson","kind":"boson"}})", "duplicate field `kind`"},
      {R"({"operation":"describe","basis":{"kind":"boson","sites":1,"sites":2,"kind":0}})",
       "duplicate field `kind`"},
      {R"({"operation":"describe","basis":{"kind":"boson","sites":1,"sites":2}})", "duplicate field `sites`"},
      {R"({"operation":"describe","basis":{"kind":"boson","cutoff":3}})", "missing field `sites`"},
      {R"({"operation":"describe","basis":{"kind":9,"sites":1}})",
       "invalid value: integer `9`, expected variant index 0 <= i < 3"},
      {R"({"operation":"describe","basis":{"kind":"nope"}})",
       "unknown variant `nope`, expected one of `spin`, `boson`, `empty`"},
      {R"({"operation":"describe","basis":{}})", "missing field `kind`"
       "; write an object {\"kind\": ..., ...} with `kind` set to one of `spin`, `boson`, `empty`"},
  });
}

// A batch keeps the numbers of its vectors end to end in `values`, and vector i runs from
// offsets[i] up to but not including offsets[i + 1]. The lengths 2, 0 and 1 give the offsets 0, 2,
// 2, 3: one entry more than there are vectors, with a repeated entry for the empty one. size()
// counts vectors. The hint about a missing outer array is added when a number stands where a pair
// is expected, not for a string.
TEST(JsonRecord, VectorBatches) {
  const Command c =
      read_request<Command>(R"({"operation":"apply","handle":"h","vectors":[[[1,2],[3,4]],[],[[5,6]]]})");
  const ComplexBatch& b = std::get<Apply>(c).vectors;
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.values, (std::vector<Complex>{{1, 2}, {3, 4}, {5, 6}}));
  EXPECT_EQ(b.offsets, (std::vector<std::size_t>{0, 2, 2, 3}));
  expect_errors<Command>({
      // One vector where a batch is wanted: the text says how to write it.
      {R"({"operation":"apply","handle":"h","vectors":[[1,2]]})",
       "invalid type: integer `1`, expected an array of length 2; a batch is an array of vectors, [[[re, im], "
       "...], ...]: write one vector inside one more array, [[[re, im], ...]]"},
      {R"({"operation":"apply","handle":"h","vectors":[[ -1.5,2]]})",
       "invalid type: floating point `-1.5`, expected an array of length 2; a batch is an array of vectors, "
       "[[[re, im], ...], ...]: write one vector inside one more array, [[[re, im], ...]]"},
      {R"({"operation":"apply","handle":"h","vectors":[["x"]]})",
       "invalid type: string \"x\", expected an array of length 2"},
      {R"({"operation":"apply","handle":"h","vectors":[{}]})", "invalid type: map, expected a sequence"},
  });
}

// Writing a record and reading it back gives the same record.
TEST(JsonRecord, WriteThenReadRoundTrip) {
  // The values are hard cases for number output: a negative zero, small and large exponents, and
  // 5e-324, the smallest positive double.
  Solver s;
  s.k = 12;
  s.initial_vector = std::vector<Complex>{{0.1, -0.0}, {1e-7, 1e300}};
  s.tol = 5e-324;
  s.format = Format::MatrixFree;
  s.method = Method::Ltlm;
  const std::string text = write_value(s);
  // Comparing the text matters beyond the round trip, because -0.0 == 0.0 and a lost sign would
  // pass the equality check below. Fields come out in declaration order, under the main name and
  // not the alias.
  EXPECT_EQ(
      text,
      R"({"k":12,"initial_vector":[[0.1,-0.0],[1e-7,1e+300]],"tol":5e-324,"format":"matrix_free","method":"ltlm"})");
  EXPECT_EQ(read_request<Solver>(text), s);

  // The tag is written ahead of the fields of the alternative held, so the text can be read back
  // as a Basis.
  const Basis b = Boson{3, 4};
  EXPECT_EQ(write_value(b), R"({"kind":"boson","sites":3,"cutoff":4})");
  EXPECT_EQ(std::get<Boson>(read_request<Basis>(write_value(b))), (Boson{3, 4}));
  // An untagged value is written as its alternative alone, with nothing to name it. A whole double
  // keeps a fraction, so -1 becomes -1.0.
  const Group g = WithPhase{{1, 2}, {0.5, -1}};
  EXPECT_EQ(write_value(g), R"({"sites":[1,2],"phase":[0.5,-1.0]})");
  // Six different values, so that two swapped fields would show.
  const Ints ints{1, 2, 3, 4, -5, -6};
  EXPECT_EQ(read_request<Ints>(write_value(ints)), ints);
  // An empty optional is left out, not written as null.
  EXPECT_EQ(write_value(Needs{"n", std::nullopt, 2}), R"({"name":"n","count":2})");
}

TEST(JsonRecord, ErrorPrefixAndKind) {
  try {
    (void)read_request<Needs>("{}", "invalid binding command: ");
    // Reached if the read does not throw, so a missing error cannot pass unnoticed.
    FAIL();
  } catch (const TalvoError& e) {
    // The second argument is put in front of the error text as it is, including its colon and
    // space; the position still counts from the start of the JSON text.
    EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
    EXPECT_EQ(e.text(), "invalid binding command: missing field `name` at line 1 column 2");
  }
}

}  // namespace
}  // namespace talvo::json::testing
