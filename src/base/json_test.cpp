/*
 * Pins the exact output and error texts of the JSON writer, the quoting and number helpers, the
 * re-indenter, the parser and the typed readers. Most tests are tables walked by one loop or by a
 * parameterized test, so new behavior is usually covered by adding a row. Writer rows carry a
 * callback that fills a JsonWriter; Marshal or MarshalIndent runs it and returns the text or an
 * error. Reader tests go the other way: ParseFirstJson builds one document in a fixture, and the
 * Get functions pull typed values out of it by key. Expected strings are compared byte for byte,
 * so spacing, member order and escapes all count.
 */
#include "base/json.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cwent::base {
namespace {

using ::testing::HasSubstr;

// One callback with both of its expected renderings. The body is run twice, once per rendering, so
// it must write the same values each time and keep no state between runs.
struct WriterCase {
  const char* name;
  std::function<void(JsonWriter&)> body;
  const char* compact;
  const char* indented;  // MarshalIndent with "" and two blanks
};

class JsonWriterTest : public ::testing::TestWithParam<WriterCase> {};

// Runs the same body through both entry points, which shows that indentation changes whitespace
// and nothing else. The ASSERT lines stop the test before a failed Result is dereferenced.
TEST_P(JsonWriterTest, CompactAndIndented) {
  const WriterCase& c = GetParam();
  Result<std::string> compact = Marshal(c.body);
  ASSERT_TRUE(compact.ok()) << compact.error().message();
  EXPECT_EQ(*compact, c.compact);
  Result<std::string> indented = MarshalIndent(c.body);
  ASSERT_TRUE(indented.ok()) << indented.error().message();
  EXPECT_EQ(*indented, c.indented);
}

// A minimal record for the list rows; the callbacks there decide its member names and order.
struct Candidate {
  std::string addr, kind;
};

// The last argument turns each row's name into part of the test's name, so names must be unique
// and use letters, digits and underscores, or the test framework rejects them.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonWriterTest,
    ::testing::Values(
        WriterCase{"record_with_omitted_and_always_written_fields",
                   [](JsonWriter& w) {
                     w.BeginObject();
                     w.String("node_id", "n1");
                     // The Opt calls drop the whole member, key included, when the value is empty,
                     // zero or false. Their plain counterparts below write it regardless, so
                     // direct_ok appears as false while relay_ok_opt is absent.
                     w.OptString("nat", "");
                     w.OptUint("endpoints_version", 0);
                     w.OptNumber("direct_rtt_ms", 0);
                     w.OptBool("relay_ok_opt", false);
                     w.Bool("direct_ok", false);
                     // The same zero Time goes to both forms: OptTime omits it, while Time writes
                     // it as 0001-01-01T00:00:00Z.
                     w.OptTime("last_switch_at", Time());
                     w.Time("last_seen_at", Time());
                     w.OptStringList("routes", {});
                     // A non-zero optional value after several omitted ones checks that skipped
                     // members leave no stray comma behind.
                     w.OptUint("v", 7);
                     w.EndObject();
                   },
                   R"({"node_id":"n1","direct_ok":false,"last_seen_at":"0001-01-01T00:00:00Z","v":7})",
                   "{\n  \"node_id\": \"n1\",\n  \"direct_ok\": false,\n"
                   "  \"last_seen_at\": \"0001-01-01T00:00:00Z\",\n  \"v\": 7\n}"},
        WriterCase{"null_versus_empty_lists_and_nested_empties",
                   [](JsonWriter& w) {
                     w.BeginObject();
                     // An empty list has two encodings, [] and null, and the caller picks one. The
                     // choice has no effect on a list with elements, as targets shows.
                     w.StringList("routes", {}, EmptyAs::kEmpty);
                     w.StringList("candidates", {}, EmptyAs::kNull);
                     w.StringList("targets", {"a", "b"}, EmptyAs::kNull);
                     w.Key("obj").BeginObject().EndObject();
                     // Empty containers stay closed on one line in indented output, as [] and {},
                     // even when they sit inside a non-empty array that is itself spread over
                     // lines.
                     w.Key("nested").BeginArray().BeginArray().EndArray().BeginObject().EndObject().EndArray();
                     w.EndObject();
                   },
                   R"({"routes":[],"candidates":null,"targets":["a","b"],"obj":{},"nested":[[],{}]})",
                   "{\n  \"routes\": [],\n  \"candidates\": null,\n  \"targets\": [\n    \"a\",\n    \"b\"\n  ],\n"
                   "  \"obj\": {},\n  \"nested\": [\n    [],\n    {}\n  ]\n}"},
        WriterCase{"empty_object", [](JsonWriter& w) { w.BeginObject().EndObject(); }, "{}", "{}"},
        WriterCase{"list_of_records",
                   [](JsonWriter& w) {
                     std::vector<Candidate> c = {{"1.2.3.4:5", "static"}, {"10.0.0.1:7", "local"}};
                     w.BeginObject();
                     // List writes the key, the brackets and the commas; the callback must write
                     // one complete value per element, here including its own braces.
                     w.List("candidates", c, EmptyAs::kNull, [](JsonWriter& w, const Candidate& c) {
                       w.BeginObject().String("addr", c.addr).String("kind", c.kind).EndObject();
                     });
                     // With no elements the key is left out altogether, so the expected text goes
                     // straight from candidates to inner.
                     w.OptList("none", std::vector<Candidate>{}, [](JsonWriter&, const Candidate&) {});
                     // Unlike the List callback, this one writes members only, because Object
                     // supplies the braces around them.
                     w.Object("inner", [](JsonWriter& w) { w.Int("n", -1); });
                     w.EndObject();
                   },
                   R"({"candidates":[{"addr":"1.2.3.4:5","kind":"static"},{"addr":"10.0.0.1:7","kind":"local"}],)"
                   R"("inner":{"n":-1}})",
                   "{\n  \"candidates\": [\n    {\n      \"addr\": \"1.2.3.4:5\",\n      \"kind\": \"static\"\n    },\n"
                   "    {\n      \"addr\": \"10.0.0.1:7\",\n      \"kind\": \"local\"\n    }\n  ],\n"
                   "  \"inner\": {\n    \"n\": -1\n  }\n}"},
        WriterCase{"maps_sorted_by_byte_order",
                   [](JsonWriter& w) {
                     w.BeginObject();
                     // Keys are given out of order on purpose. Byte order puts B (0x42) before a
                     // (0x61) and b (0x62), and the two-byte key starting with 0xc3 last, so a
                     // locale-aware or case-blind sort would fail here.
                     w.StringMap("networks", {{"b", "2"}, {"a", "1"}, {"B", "0"}, {"\xc3\xa9", "e"}}, EmptyAs::kEmpty);
                     w.StringMap("empty", {}, EmptyAs::kEmpty);
                     w.StringMap("nil", {}, EmptyAs::kNull);
                     // The callback writes a bare value with the one-argument Int, since Map has
                     // already written the key.
                     w.Map("idx", std::map<std::string, int>{{"n2", 2}, {"n1", 1}}, EmptyAs::kEmpty,
                           [](JsonWriter& w, int v) { w.Int(v); });
                     w.EndObject();
                   },
                   "{\"networks\":{\"B\":\"0\",\"a\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"e\"},\"empty\":{},\"nil\":null,"
                   "\"idx\":{\"n1\":1,\"n2\":2}}",
                   "{\n  \"networks\": {\n    \"B\": \"0\",\n    \"a\": \"1\",\n    \"b\": \"2\",\n    \"\xc3\xa9\": \"e\"\n"
                   "  },\n  \"empty\": {},\n  \"nil\": null,\n  \"idx\": {\n    \"n1\": 1,\n    \"n2\": 2\n  }\n}"},
        WriterCase{"numbers_that_usual_cpp_defaults_get_wrong",
                   [](JsonWriter& w) {
                     w.BeginArray();
                     // Whole doubles lose their fraction and stay in plain digits, so 1e9 gives
                     // 1000000000 and 20.0 gives 20. Exponents appear at 1e21 and at 1e-7, the
                     // latter without a padded 1e-07.
                     w.Number(1e9).Number(20.0).Number(0.5).Number(12.345).Number(1e21).Number(1e-7);
                     // Both integer extremes must come out exactly. Passing through a double would
                     // round 18446744073709551615 up to 18446744073709551616.
                     w.Int(std::numeric_limits<int64_t>::min()).Uint(std::numeric_limits<uint64_t>::max());
                     w.EndArray();
                   },
                   "[1000000000,20,0.5,12.345,1e+21,1e-7,-9223372036854775808,18446744073709551615]",
                   "[\n  1000000000,\n  20,\n  0.5,\n  12.345,\n  1e+21,\n  1e-7,\n  -9223372036854775808,\n"
                   "  18446744073709551615\n]"},
        WriterCase{"texts_in_indented_output_keep_their_punctuation",
                   [](JsonWriter& w) { w.BeginObject().String("a,b", "x:{[y]}, \"z\"").EndObject(); },
                   R"({"a,b":"x:{[y]}, \"z\""})", "{\n  \"a,b\": \"x:{[y]}, \\\"z\\\"\"\n}"},
        WriterCase{"raw_values_are_compacted_and_reindented",
                   [](JsonWriter& w) {
                     w.BeginObject();
                     w.Raw("doc", " { \"a\" : [ 1 , 2 ] ,\n \"h\" : \"<x> & \\\" y\" , \"e\": [ ] } ");
                     // Empty raw text stands for null rather than being an error or leaving the
                     // key without a value.
                     w.Raw("empty", "");
                     w.EndObject();
                   },
                   R"({"doc":{"a":[1,2],"h":"\u003cx\u003e \u0026 \" y","e":[]},"empty":null})",
                   "{\n  \"doc\": {\n    \"a\": [\n      1,\n      2\n    ],\n"
                   "    \"h\": \"\\u003cx\\u003e \\u0026 \\\" y\",\n    \"e\": []\n  },\n  \"empty\": null\n}"},
        WriterCase{"top_level_scalar", [](JsonWriter& w) { w.String("x"); }, R"("x")", R"("x")"}),
    [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

// The prefix follows each line break but does not precede the first line, so the output starts
// with { and not with >. Inside, the prefix comes first and then one tab per level: two tabs
// before true.
TEST(JsonWriter, PrefixAndIndentLikeMarshalIndent) {
  Result<std::string> out = MarshalIndent(
      [](JsonWriter& w) { w.BeginObject().Int("a", 1).Key("b").BeginArray().Bool(true).EndArray().EndObject(); }, ">",
      "\t");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "{\n>\t\"a\": 1,\n>\t\"b\": [\n>\t\ttrue\n>\t]\n>}");
}

TEST(JsonWriter, Times) {
  // The second argument is nanoseconds: 500000000 is half a second and prints as .5, with the
  // trailing zeros dropped. 1714557600 is 2024-05-01T10:00:00Z.
  Time t = Time::FromUnix(1714557600, 500000000);
  Result<std::string> out =
      Marshal([&](JsonWriter& w) { w.BeginObject().Time("at", t).OptTime("later", t).EndObject(); });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"at":"2024-05-01T10:00:00.5Z","later":"2024-05-01T10:00:00.5Z"})");
}

// Bodies return nothing and chain their calls, so a bad value or a wrong nesting shows up in
// Marshal's result. The rows cover values JSON cannot hold, raw text that does not parse, and
// calls in an order that does not form exactly one value.
TEST(JsonWriter, Errors) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> body;
    const char* message;
  };
  const Case cases[] = {
      {"nan", [](JsonWriter& w) { w.BeginArray().Number(std::nan("")).EndArray(); }, "json: unsupported value: NaN"},
      {"inf",
       [](JsonWriter& w) { w.BeginObject().Number("x", std::numeric_limits<double>::infinity()).EndObject(); },
       "json: unsupported value: +Inf"},
      {"minus_inf", [](JsonWriter& w) { w.Number(-std::numeric_limits<double>::infinity()); },
       "json: unsupported value: -Inf"},
      {"invalid_raw", [](JsonWriter& w) { w.BeginArray().Raw("{\"a\":}").EndArray(); },
       "json: invalid raw value: invalid character '}' looking for beginning of value"},
      {"raw_with_trailing_data", [](JsonWriter& w) { w.Raw("1 2"); },
       "json: invalid raw value: invalid character '2' after top-level value"},
      {"value_without_key", [](JsonWriter& w) { w.BeginObject().String("x").EndObject(); },
       "json: object member without a key"},
      {"incomplete", [](JsonWriter& w) { w.BeginObject(); }, "json: the value is incomplete"},
      {"nothing", [](JsonWriter&) {}, "json: the value is incomplete"},
      {"second_value", [](JsonWriter& w) { w.Int(1).Int(2); }, "json: a second top-level value"},
      {"mismatched_end", [](JsonWriter& w) { w.BeginArray().EndObject(); },
       "json: EndObject without an open object or with a key that has no value"},
  };
  for (const Case& c : cases) {
    // A failing row must give no text at all; the ASSERT prints what was produced instead, and
    // guards the error() call after it.
    Result<std::string> out = Marshal(c.body);
    ASSERT_FALSE(out.ok()) << c.name << ": " << *out;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
  }
}

TEST(JsonQuote, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\x7f/", "\"\x7f/\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},                  // truncated
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.want;
}

TEST(JsonNumber, FormatsLikeGo) {
  struct Case {
    double in;
    const char* want;
  };
  // Rows sit on both sides of the switch to exponents: 1e20 and 1e-6 are plain, 1e21 and 1e-7 are
  // not. Digits are the shortest that read back as the same double, so 123456789012345678e3
  // becomes 17 digits padded with zeros. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {20.0, "20"},
      {0.5, "0.5"},
      {12.345, "12.345"},
      {1e9, "1000000000"},
      {1e20, "100000000000000000000"},
      {123456789012345678e3, "123456789012345680000"},
      {1e21, "1e+21"},
      {-2.5e25, "-2.5e+25"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.234e-10, "1.234e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {33.333333333333336, "33.333333333333336"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonNumber(c.in), c.want) << c.want;
}

TEST(IndentJson, ReindentsAndValidates) {
  // The input mixes blanks, a tab and a final newline to show that existing layout has no
  // influence. The blank inside "x y" belongs to a string and must survive.
  Result<std::string> out = IndentJson(" {\"a\":[1,{}],\t\"b\" : \"x y\"}\n", "", "  ");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": \"x y\"\n}");

  Result<std::string> compact = CompactJson("{ \"a\" : [ 1, \"<\" ] }");
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, R"({"a":[1,"\u003c"]})");

  // Here anything but whitespace after the first value is an error, in contrast to ParseFirstJson.
  EXPECT_EQ(IndentJson("{} x", "", "  ").error().message(), "invalid character 'x' after top-level value");
  EXPECT_EQ(CompactJson("").error().message(), "EOF");
}

// An empty error marks a row that must parse; otherwise want stays empty and is not looked at.
struct ParseCase {
  std::string in;
  std::string want;  // the value re-encoded by the reader, when ok
  std::string error;  // else the message
};

TEST(ParseFirstJson, FirstValueAndErrors) {
  const ParseCase cases[] = {
      {"{\"a\":1} trailing garbage", R"({"a":1})", ""},
      {"{\"a\":1}{\"b\":2}", R"({"a":1})", ""},
      {"  [1,2] ]", "[1,2]", ""},
      {"123abc", "123", ""},
      {"truex", "true", ""},
      {"null", "null", ""},
      {"\"x\"\n", R"("x")", ""},
      {"-0.5e+2,", "-50.0", ""},
      {"{\"l\":null}", R"({"l":null})", ""},
      {"\"\xff\"", "\"\xef\xbf\xbd\"", ""},
      {R"("\ud800x")", "\"\xef\xbf\xbdx\"", ""},
      {R"("\udc00")", "\"\xef\xbf\xbd\"", ""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\"", ""},
      {R"("\ud800\u0041")", "\"\xef\xbf\xbd" "A\"", ""},
      {"", "", "EOF"},
      {" \t\r\n", "", "EOF"},
      {"{\"a\":", "", "unexpected EOF"},
      {"{\"a\":1", "", "unexpected EOF"},
      {"[1,", "", "unexpected EOF"},
      {"\"abc", "", "unexpected EOF"},
      {"\"a\\", "", "unexpected EOF"},
      {"\"\\u12", "", "unexpected EOF"},
      {"tru", "", "unexpected EOF"},
      {"-", "", "unexpected EOF"},
      {"1.", "", "unexpected EOF"},
      {"1e+", "", "unexpected EOF"},
      {"x", "", "invalid character 'x' looking for beginning of value"},
      {"]", "", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "", "invalid character '2' after array element"},
      {"[01]", "", "invalid character '1' after array element"},
      {"{1:2}", "", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "", "invalid character ']' looking for beginning of value"},
      {"nul!", "", "invalid character '!' in literal null (expecting 'l')"},
      {"fals", "", "unexpected EOF"},
      {"\"a\x01\"", "", "invalid character '\\x01' in string literal"},
      {"\"a\n\"", "", "invalid character '\\n' in string literal"},
      {"\"\\q\"", "", "invalid character 'q' in string escape code"},
      {"\"\\u12g4\"", "", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "", "invalid character 'a' in numeric literal"},
      {"1.x", "", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "", "invalid character 'x' in exponent of numeric literal"},
      {"'a'", "", "invalid character '\\'' looking for beginning of value"},
  };
  for (const ParseCase& c : cases) {
    Result<nlohmann::json> r = ParseFirstJson(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      // dump() prints in the library's own style, not JsonWriter's, which is why -0.5e+2 is
      // expected as -50.0.
      EXPECT_EQ(r->dump(), c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " gave " << r->dump();
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

TEST(ParseFirstJson, DepthLimitAndNumberOverflow) {
  // The limit is inclusive: 10000 nested arrays parse, and the 10001st opening bracket is refused.
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseFirstJson(ok).ok());
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(ParseFirstJson(deep).error().message(), "invalid character '[' exceeded max depth");

  // 1e400 is well-formed but beyond the largest double, about 1.8e308, so it must fail rather than
  // turn into infinity. The checks pin just the prefix and the quoted number, leaving the rest of
  // the wording free.
  Result<nlohmann::json> big = ParseFirstJson("[1e400]");
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(big.error().message(), HasSubstr("1e400"));
  EXPECT_THAT(big.error().message(), ::testing::StartsWith("json: "));
}

// Holds one parsed document with a key for each case the readers must handle: good values, nulls,
// wrong types and numbers at the edge of their range.
class JsonReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = ParseFirstJson(R"({"s":"x","n":5,"neg":-3,"f":1.5,"big":18446744073709551615,"b":true,"nul":null,
      "t":"2024-05-01T10:00:00.5Z","bad_t":"yesterday","list":["a",null,"b"],"mixed":["a",1],
      "map":{"k":"v","z":null},"badmap":{"k":1},"arr":[1],"obj":{"in":1}})");
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on doc_
    // being filled.
    ASSERT_TRUE(r.ok()) << r.error().message();
    doc_ = *r;
  }
  nlohmann::json doc_;
};

// A missing key and a null both read as the type's zero value without an error, so callers cannot
// tell the two apart through these functions.
TEST_F(JsonReaders, ValuesAbsentAndNull) {
  EXPECT_EQ(*GetString(doc_, "s"), "x");
  EXPECT_EQ(*GetString(doc_, "missing"), "");
  EXPECT_EQ(*GetString(doc_, "nul"), "");
  EXPECT_EQ(*GetInt64(doc_, "n"), 5);
  EXPECT_EQ(*GetInt64(doc_, "neg"), -3);
  EXPECT_EQ(*GetInt64(doc_, "nul"), 0);
  EXPECT_EQ(*GetUint64(doc_, "big"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*GetUint64(doc_, "missing"), 0u);
  EXPECT_EQ(*GetDouble(doc_, "f"), 1.5);
  // An integer is accepted where a double is wanted; the reverse is refused, as the mismatch test
  // shows for 1.5.
  EXPECT_EQ(*GetDouble(doc_, "n"), 5.0);
  EXPECT_TRUE(*GetBool(doc_, "b"));
  EXPECT_FALSE(*GetBool(doc_, "nul"));
  EXPECT_EQ(*GetTime(doc_, "t"), Time::FromUnix(1714557600, 500000000));
  EXPECT_TRUE(GetTime(doc_, "missing")->IsZero());
  EXPECT_TRUE(GetTime(doc_, "nul")->IsZero());
  // A null inside a list keeps its place as an empty text, so positions and length do not shift.
  // Null map values are treated alike.
  EXPECT_EQ(*GetStringList(doc_, "list"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(GetStringList(doc_, "nul")->empty());
  EXPECT_TRUE(GetStringList(doc_, "missing")->empty());
  EXPECT_EQ(*GetStringMap(doc_, "map"), (std::map<std::string, std::string>{{"k", "v"}, {"z", ""}}));
  EXPECT_TRUE(GetStringMap(doc_, "nul")->empty());
  EXPECT_EQ((*GetObject(doc_, "obj"))->dump(), R"({"in":1})");
  // GetObject and GetList yield a pointer, and a missing or null member gives nullptr with a
  // successful Result. Callers must check both before using it.
  EXPECT_EQ(*GetObject(doc_, "missing"), nullptr);
  EXPECT_EQ((*GetList(doc_, "arr"))->size(), 1u);
  EXPECT_EQ(*GetList(doc_, "nul"), nullptr);
  // A null record reads as an empty one.
  EXPECT_EQ(*GetString(nlohmann::json(), "s"), "");
}

// Each message names the key, the wanted type and what was found, with the value added for
// numbers. For lists and maps the found part describes the offending element: ["a",1] reports
// number 1. Fractions and out-of-range integers are refused, not truncated: 18446744073709551615
// is above the signed maximum of 9223372036854775807.
TEST_F(JsonReaders, TypeMismatchesNameTheKey) {
  struct Case {
    Error err;
    const char* message;
  };
  const Case cases[] = {
      {GetString(doc_, "n").error(), R"(json: cannot read key "n": expected text, got number 5)"},
      {GetBool(doc_, "s").error(), R"(json: cannot read key "s": expected boolean, got text)"},
      {GetInt64(doc_, "f").error(), R"(json: cannot read key "f": expected integer, got number 1.5)"},
      {GetInt64(doc_, "big").error(),
       R"(json: cannot read key "big": expected 64-bit integer, got number 18446744073709551615)"},
      {GetUint64(doc_, "neg").error(), R"(json: cannot read key "neg": expected unsigned integer, got number -3)"},
      {GetUint64(doc_, "f").error(), R"(json: cannot read key "f": expected unsigned integer, got number 1.5)"},
      {GetDouble(doc_, "s").error(), R"(json: cannot read key "s": expected number, got text)"},
      {GetTime(doc_, "n").error(), R"(json: cannot read key "n": expected time text, got number 5)"},
      {GetStringList(doc_, "s").error(), R"(json: cannot read key "s": expected list of texts, got text)"},
      {GetStringList(doc_, "mixed").error(), R"(json: cannot read key "mixed": expected list of texts, got number 1)"},
      {GetStringMap(doc_, "badmap").error(),
       R"(json: cannot read key "badmap": expected object of texts, got number 1)"},
      {GetObject(doc_, "arr").error(), R"(json: cannot read key "arr": expected object, got list)"},
      {GetList(doc_, "obj").error(), R"(json: cannot read key "obj": expected list, got object)"},
      {GetString(nlohmann::json::array(), "s").error(),
       R"(json: cannot read key "s": the record is a list, not an object)"},
  };
  for (const Case& c : cases) {
    // An Error converts to true when it holds a failure, so this catches a reader that wrongly
    // succeeded before its message is compared.
    ASSERT_TRUE(c.err) << c.message;
    EXPECT_EQ(c.err.message(), c.message);
  }
  Error bad_time = GetTime(doc_, "bad_t").error();
  ASSERT_TRUE(bad_time);
  // The text after the key is left unpinned, so the time parser's wording can change without
  // breaking this test.
  EXPECT_THAT(bad_time.message(), ::testing::StartsWith(R"(json: cannot read key "bad_t": )"));
}

}  // namespace
}  // namespace cwent::base
