// The strict reading of the server's answer bodies: a table of bodies and what each must give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/records.h"
#include "support/support.h"

namespace karvelo {
namespace {

using ::testing::HasSubstr;

// The record that the well-formed bodies must give, with its initialisers in the members' declared
// order. The same seven values are spelled out again in kResgateObject, resgate_with,
// resgate_cliente, kArray7 and some rows, so a value changed here has to change there too, or rows
// that expect a success fail.
const Resgate kResgate{"tok-1", "PC-SALA", "10.8.0.2/32", "c2VydmVyLWtleQ==", "vpn.example:51820", "10.8.0.1/32",
                       3600};

// Compact, with the members in declared order, so positions can be counted by hand. The Truncated
// row keeps the first 60 characters: the 61st is the quote that closes the address, so the input
// ends inside a string. Other rows wrap this text in white space, a byte-order mark or stray
// characters.
const char* const kResgateObject =
    R"({"token":"tok-1","cliente":"PC-SALA","endereco":"10.8.0.2/32","servidor_chave":"c2VydmVyLWtleQ==",)"
    R"("endpoint":"vpn.example:51820","permitidos":"10.8.0.1/32","restante_seg":3600})";

// The members of kResgate, for bodies that change one thing.
std::string resgate_with(const std::string& before, const std::string& token = R"("tok-1")",
                         const std::string& restante = "3600") {
  // The arguments are pasted in as raw JSON text: a string brings its own quotes, and `before` is
  // either empty or whole members ending in a comma. With `"token":"tok-1",` as `before`, the body
  // starts `{"token":"tok-1","token":` and the second key closes at column 24. The row expects its
  // failure exactly there, so a repeat has to be noticed at the key, before the colon or the value
  // is read.
  return "{" + before + R"("token":)" + token +
         R"(,"cliente":"PC-SALA","endereco":"10.8.0.2/32","servidor_chave":"c2VydmVyLWtleQ==",)"
         R"("endpoint":"vpn.example:51820","permitidos":"10.8.0.1/32","restante_seg":)" +
         restante + "}";
}

// Two levels give `[[]]`. Zero levels give no text at all, which is not a JSON value, so callers
// ask for at least one.
std::string deep_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Alternates objects and arrays, so a reader that skips it must remember which kind of bracket
// closes each level; a bare depth counter would be enough for deep_arrays but not here. Two levels
// give `{"k":[1,null]}`.
std::string deep_mixed(int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      open += R"({"k":)";
      // Closers go in at the front because the bracket opened last has to close first.
      close.insert(0, "}");
    } else {
      // The leading 1 makes the nested value a second element, so the skipping code also has to
      // resume after a comma at each array level.
      open += "[1,";
      close.insert(0, "]");
    }
  }
  // Both kinds of opener end where a value must follow, so the innermost level needs this null to
  // be valid JSON.
  return open + "null" + close;
}

// One row: a body and either the record it gives or the text its failure must hold (exact when
// `exact` is set).
template <class Record>
struct Row {
  // Becomes part of the GoogleTest test name through row_name, so it must be unique within its
  // table and hold only letters, digits or underscores.
  std::string name;
  std::string body;
  // std::nullopt means that reading must fail; check then looks at `failure` and `exact`, which it
  // ignores when a record is present.
  std::optional<Record> record;
  std::string failure = {};
  // Exact rows pin the whole message including line and column. The others leave the position free
  // and only need the text to occur somewhere in the message.
  bool exact = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it a failing row would be printed as a dump of the object's bytes.
template <class Record>
void PrintTo(const Row<Record>& row, std::ostream* os) {
  *os << row.name;
}

template <class Record>
std::string row_name(const ::testing::TestParamInfo<Row<Record>>& info) {
  return info.param.name;
}

template <class Record>
void check(const Row<Record>& row, const Result<Record>& result) {
  if (row.record) {
    // Stops the check here on a failed result, because value() is only meant for a good one; the
    // reader's message is printed to explain the failure.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), *row.record);
    return;
  }
  // The mirror case: a body that was wrongly accepted has no error to compare, so the check must
  // end before error() is called.
  ASSERT_FALSE(result.ok());
  if (row.exact)
    EXPECT_EQ(result.error(), row.failure);
  else
    EXPECT_THAT(result.error(), HasSubstr(row.failure));
  // Runs for exact and partial rows alike, so a failure text that lacks a position is caught even
  // when the row's own words match. The position is where reading stopped: `null` on its own fails
  // at column 4, its last letter, `[]` at column 2, and an empty body at column 0.
  EXPECT_THAT(result.error(), test::MatchesRegex(".* at line [0-9]+ column [0-9]+"));
}

// --- Resgate --------------------------------------------------------------------------------

using ResgateRow = Row<Resgate>;
// Adds no state; it ties the suite's name to its row type. TEST_P and INSTANTIATE_TEST_SUITE_P
// must both use this name for the rows to run.
class ResgateReading : public ::testing::TestWithParam<ResgateRow> {};
TEST_P(ResgateReading, Body) { check(GetParam(), parse_resgate(GetParam().body)); }

// Expected record for bodies built by resgate_cliente: the other six members stay as in kResgate,
// so the comparison also shows that an odd text does not disturb its neighbours. A text with an
// embedded NUL has to be passed as a std::string with an explicit length, since a plain literal
// would be cut at the NUL.
Resgate with_cliente(std::string cliente) {
  Resgate r = kResgate;
  r.cliente = std::move(cliente);
  return r;
}

// Expected record for the integer rows. 18446744073709551615, the largest unsigned 64-bit value,
// must be read without loss, while one more is out of range. The kind of number is judged by its
// spelling and not by its value: `-0` counts as negative, and `1.0` and `1e3` count as floating
// point, so all three are refused.
Resgate with_restante(std::uint64_t s) {
  Resgate r = kResgate;
  r.restante_seg = s;
  return r;
}

std::string resgate_cliente(const std::string& json_text) {
  return R"({"token":"tok-1","cliente":)" + json_text +
         R"(,"endereco":"10.8.0.2/32","servidor_chave":"c2VydmVyLWtleQ==","endpoint":"vpn.example:51820",)"
         R"("permitidos":"10.8.0.1/32","restante_seg":3600})";
}

// The array form has no keys, so position alone decides which member a value fills. Rows drop the
// final bracket with substr and append their own ending: `,1]` must fail as trailing characters
// and `,]` as a trailing comma, so the reader has to tell an eighth element from a stray comma.
const std::string kArray7 =
    R"(["tok-1","PC-SALA","10.8.0.2/32","c2VydmVyLWtleQ==","vpn.example:51820","10.8.0.1/32",3600])";

INSTANTIATE_TEST_SUITE_P(
    Table, ResgateReading,
    ::testing::Values(
        // Shape
        ResgateRow{"DeclaredOrder", kResgateObject, kResgate},
        ResgateRow{"AnyOrder",
                   R"({"restante_seg":3600,"permitidos":"10.8.0.1/32","endpoint":"vpn.example:51820",)"
                   R"("servidor_chave":"c2VydmVyLWtleQ==","endereco":"10.8.0.2/32","cliente":"PC-SALA","token":"tok-1"})",
                   kResgate},
        ResgateRow{"ArrayOfSeven", kArray7, kResgate},
        ResgateRow{"ArrayOfSix", R"(["a","b","c","d","e","f"])", std::nullopt,
                   "invalid length 6, expected struct Resgate with 7 elements at line 1 column 25", true},
        ResgateRow{"ArrayOfEight", kArray7.substr(0, kArray7.size() - 1) + ",1]", std::nullopt,
                   "trailing characters"},
        ResgateRow{"ArrayTrailingComma", kArray7.substr(0, kArray7.size() - 1) + ",]", std::nullopt,
                   "trailing comma"},
        ResgateRow{"ArrayCommaBeforeEnd", R"(["a","b",])", std::nullopt, "trailing comma"},
        ResgateRow{"EmptyArray", "[]", std::nullopt,
                   "invalid length 0, expected struct Resgate with 7 elements at line 1 column 2", true},
        ResgateRow{"EmptyObject", "{}", std::nullopt, "missing field `token` at line 1 column 2", true},
        ResgateRow{"MissingLastField", R"({"token":"t","cliente":"c","endereco":"e","servidor_chave":"s",)"
                                       R"("endpoint":"p","permitidos":"x"})",
                   std::nullopt, "missing field `restante_seg`"},
        ResgateRow{"FirstMissingInDeclaredOrder", R"({"restante_seg":1,"cliente":"c"})", std::nullopt,
                   "missing field `token`"},
        ResgateRow{"ObjectTrailingComma", resgate_with("").insert(resgate_with("").size() - 1, ","), std::nullopt,
                   "trailing comma"},
        // Keys
        ResgateRow{"RepeatedFieldEqualValues", resgate_with(R"("token":"tok-1",)"), std::nullopt,
                   "duplicate field `token` at line 1 column 24", true},
        ResgateRow{"RepeatedFieldFailsBeforeItsValue", R"({"token":"a","token":@@@)", std::nullopt,
                   "duplicate field `token`"},
        ResgateRow{"RepeatedUnknownKeySkipped", resgate_with(R"("extra":1,"extra":[2],)"), kResgate},
        ResgateRow{"KeyLetterCaseDiffers", R"({"Token":"tok-1","cliente":"PC-SALA","endereco":"10.8.0.2/32",)"
                                           R"("servidor_chave":"k","endpoint":"e","permitidos":"p","restante_seg":1})",
                   std::nullopt, "missing field `token`"},
        ResgateRow{"EscapedKeyIsTheField",
                   R"({"\u0074oken":"tok-1","cliente":"PC-SALA","endereco":"10.8.0.2/32",)"
                   R"("servidor_chave":"c2VydmVyLWtleQ==","endpoint":"vpn.example:51820","permitidos":"10.8.0.1/32",)"
                   R"("restante_seg":3600})",
                   kResgate},
        ResgateRow{"EscapedKeyRepeatsAField", resgate_with(R"("to\u006Ben":"x",)"), std::nullopt,
                   "duplicate field `token`"},
        ResgateRow{"UnknownKeyWithUnpairedSurrogate", resgate_with(R"("x\uD800":1,)"), std::nullopt,
                   "unpaired surrogate"},
        ResgateRow{"UnknownKeyWithInvalidUtf8", resgate_with("\"x\xFF\":1,"), std::nullopt, "invalid UTF-8"},
        ResgateRow{"KeyNotAString", R"({token:"a"})", std::nullopt, "key must be a string at line 1 column 2", true},
        ResgateRow{"MissingColon", R"({"token" "a"})", std::nullopt, "expected `:`"},
        // Skipped values
        ResgateRow{"UnknownValueDeepArrays", resgate_with(R"("x":)" + deep_arrays(5000) + ","), kResgate},
        ResgateRow{"UnknownValueDeepMixed", resgate_with(R"("x":)" + deep_mixed(3000) + ","), kResgate},
        ResgateRow{"UnknownValueInvalidUtf8", resgate_with("\"x\":[\"\xFF\xFE\xC0\xAF\",{\"\xED\xA0\x80\":1}],"),
                   kResgate},
        ResgateRow{"UnknownValueUnpairedSurrogates", resgate_with(R"("x":["\uD800","\uDFFF\u0041"],)"), kResgate},
        ResgateRow{"UnknownValueHugeNumbers",
                   resgate_with(R"("x":[1e999,-1E-999,123456789012345678901234567890,-0,0.5e+3],)"), kResgate},
        ResgateRow{"UnknownValueFieldNamesInside", resgate_with(R"("x":{"token":1,"token":{"token":[]}},)"),
                   kResgate},
        ResgateRow{"UnknownValueTrailingComma", resgate_with(R"("x":[1,],)"), std::nullopt, "trailing comma"},
        ResgateRow{"UnknownValueBadEscape", resgate_with(R"("x":"\q",)"), std::nullopt, "invalid escape"},
        ResgateRow{"UnknownValueShortUnicodeEscape", resgate_with(R"("x":"\u12G4",)"), std::nullopt,
                   "invalid escape"},
        ResgateRow{"UnknownValueRawControlCharacter", resgate_with("\"x\":\"a\tb\","), std::nullopt,
                   "control character"},
        ResgateRow{"UnknownValueLeadingZero", resgate_with(R"("x":012,)"), std::nullopt, "invalid number"},
        ResgateRow{"UnknownValueBareWord", resgate_with(R"("x":undefined,)"), std::nullopt, "expected value"},
        ResgateRow{"UnknownValueUnclosed", R"({"x":[[1,2])", std::nullopt, "EOF while parsing a list"},
        ResgateRow{"UnknownValueObjectWithoutColon", resgate_with(R"("x":{"a"},)"), std::nullopt, "expected `:`"},
        // Texts
        ResgateRow{"TextEscapes", resgate_cliente(R"("a\nb\r\t\b\f\"\\\/\u0001\u00e9\u20AC\ud83d\ude00")"),
                   with_cliente("a\nb\r\t\b\f\"\\/\x01\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
        ResgateRow{"TextEscapedNul", resgate_cliente(R"("a\u0000b")"), with_cliente(std::string("a\0b", 3))},
        ResgateRow{"TextEmpty", resgate_cliente(R"("")"), with_cliente("")},
        ResgateRow{"TextRawUtf8", resgate_cliente("\"Jo\xC3\xA3o \xF0\x9F\x92\xBB\""),
                   with_cliente("Jo\xC3\xA3o \xF0\x9F\x92\xBB")},
        ResgateRow{"TextRawLineFeed", resgate_cliente("\"a\nb\""), std::nullopt, "control character"},
        ResgateRow{"TextInvalidUtf8", resgate_cliente("\"a\xC3\""), std::nullopt, "invalid UTF-8"},
        ResgateRow{"TextOverlongUtf8", resgate_cliente("\"\xC0\xAF\""), std::nullopt, "invalid UTF-8"},
        ResgateRow{"TextEncodedSurrogate", resgate_cliente("\"\xED\xA0\x80\""), std::nullopt, "invalid UTF-8"},
        ResgateRow{"TextLoneHighSurrogate", resgate_cliente(R"("\uD83D")"), std::nullopt, "unpaired surrogate"},
        ResgateRow{"TextLoneLowSurrogate", resgate_cliente(R"("\uDE00x")"), std::nullopt, "unpaired surrogate"},
        ResgateRow{"TextHighSurrogateThenOtherEscape", resgate_cliente(R"("\uD83D\n")"), std::nullopt,
                   "unpaired surrogate"},
        ResgateRow{"TextUnknownEscape", resgate_cliente(R"("\x41")"), std::nullopt, "invalid escape"},
        ResgateRow{"TextSingleQuotes", resgate_cliente("'PC'"), std::nullopt, "expected value"},
        ResgateRow{"TextNull", resgate_with("", "null"), std::nullopt,
                   "invalid type: null, expected a string in field `token` at line 1 column 13", true},
        ResgateRow{"TextNumber", resgate_with("", "12"), std::nullopt,
                   "invalid type: integer `12`, expected a string in field `token`"},
        ResgateRow{"TextArray", resgate_with("", R"(["a"])"), std::nullopt,
                   "invalid type: array, expected a string in field `token`"},
        ResgateRow{"TextBoolean", resgate_with("", "true"), std::nullopt, "invalid type: boolean `true`"},
        // The unsigned integer
        ResgateRow{"IntegerZero", resgate_with("", R"("tok-1")", "0"), with_restante(0)},
        ResgateRow{"IntegerMaximum", resgate_with("", R"("tok-1")", "18446744073709551615"),
                   with_restante(18446744073709551615ull)},
        ResgateRow{"IntegerAboveMaximum", resgate_with("", R"("tok-1")", "18446744073709551616"), std::nullopt,
                   "number `18446744073709551616` out of range in field `restante_seg`"},
        ResgateRow{"IntegerFarAboveMaximum", resgate_with("", R"("tok-1")", "99999999999999999999999"),
                   std::nullopt, "out of range"},
        ResgateRow{"IntegerMinusOne", resgate_with("", R"("tok-1")", "-1"), std::nullopt,
                   "invalid type: negative integer `-1`, expected an unsigned 64-bit integer in field `restante_seg`"},
        ResgateRow{"IntegerMinusZero", resgate_with("", R"("tok-1")", "-0"), std::nullopt, "negative integer `-0`"},
        ResgateRow{"IntegerWithFraction", resgate_with("", R"("tok-1")", "1.0"), std::nullopt,
                   "invalid type: floating point `1.0`"},
        ResgateRow{"IntegerWithExponent", resgate_with("", R"("tok-1")", "1e3"), std::nullopt,
                   "invalid type: floating point `1e3`"},
        ResgateRow{"IntegerHugeExponent", resgate_with("", R"("tok-1")", "1e999"), std::nullopt,
                   "floating point `1e999`"},
        ResgateRow{"IntegerLeadingZero", resgate_with("", R"("tok-1")", "05"), std::nullopt, "invalid number"},
        ResgateRow{"IntegerAsString", resgate_with("", R"("tok-1")", R"("3600")"), std::nullopt,
                   "invalid type: string, expected an unsigned 64-bit integer"},
        ResgateRow{"IntegerNull", resgate_with("", R"("tok-1")", "null"), std::nullopt, "invalid type: null"},
        ResgateRow{"IntegerTrue", resgate_with("", R"("tok-1")", "true"), std::nullopt, "invalid type: boolean"},
        ResgateRow{"IntegerPlusSign", resgate_with("", R"("tok-1")", "+5"), std::nullopt, "expected value"},
        // The document
        ResgateRow{"EmptyBody", "", std::nullopt, "EOF while parsing a value at line 1 column 0", true},
        ResgateRow{"WhiteSpaceOnly", " \r\n\t", std::nullopt, "EOF while parsing a value"},
        ResgateRow{"WhiteSpaceAround", std::string(" \r\n\t") + kResgateObject + "\n\t \r", kResgate},
        ResgateRow{"ByteOrderMark", std::string("\xEF\xBB\xBF") + kResgateObject, std::nullopt,
                   "unexpected byte-order mark at line 1 column 1", true},
        ResgateRow{"NonJsonWhiteSpace", std::string("\f") + kResgateObject, std::nullopt,
                   "expected value at line 1 column 1", true},
        ResgateRow{"NoBreakSpace", std::string("\xC2\xA0") + kResgateObject, std::nullopt, "expected value"},
        ResgateRow{"SecondValue", std::string(kResgateObject) + " {}", std::nullopt, "trailing characters"},
        ResgateRow{"TrailingGarbage", std::string(kResgateObject) + "x", std::nullopt, "trailing characters"},
        ResgateRow{"Comment", std::string("/* hi */") + kResgateObject, std::nullopt, "expected value"},
        ResgateRow{"TopNull", "null", std::nullopt, "invalid type: null, expected struct Resgate at line 1 column 4",
                   true},
        ResgateRow{"TopNumber", "  42", std::nullopt, "invalid type: integer `42`, expected struct Resgate"},
        ResgateRow{"TopBoolean", "false", std::nullopt, "invalid type: boolean `false`, expected struct Resgate"},
        ResgateRow{"TopString", R"("tok")", std::nullopt, "invalid type: string, expected struct Resgate"},
        ResgateRow{"HtmlPage", "<html><body>404</body></html>", std::nullopt, "expected value at line 1 column 1",
                   true},
        ResgateRow{"PositionOnLaterLine", "{\n  \"token\": \"a\",\n  \"cliente\": null\n}", std::nullopt,
                   "invalid type: null, expected a string in field `cliente` at line 3 column 17", true},
        // Failures in reading order
        ResgateRow{"WrongTypeBeforeRepeat", R"({"token":1,"token":"a"})", std::nullopt, "invalid type: integer"},
        ResgateRow{"WrongTypeBeforeMissing", R"({"restante_seg":"1"})", std::nullopt, "invalid type: string"},
        ResgateRow{"RepeatBeforeTrailing", std::string(R"({"token":"a","token":"a"} xyz)"), std::nullopt,
                   "duplicate field"},
        ResgateRow{"MissingBeforeTrailing", "{} xyz", std::nullopt, "missing field `token`"},
        ResgateRow{"Truncated", std::string(kResgateObject).substr(0, 60), std::nullopt, "EOF while parsing"}),
    row_name<Resgate>);

// --- EstadoSessao ---------------------------------------------------------------------------

using EstadoRow = Row<EstadoSessao>;
class EstadoSessaoReading : public ::testing::TestWithParam<EstadoRow> {};
// Same check as for Resgate, but through parse_estado_sessao, so the shared rules are tried again
// on a record that holds a boolean.
TEST_P(EstadoSessaoReading, Body) { check(GetParam(), parse_estado_sessao(GetParam().body)); }

// A boolean is accepted only as the bare words `true` and `false`; 0, 1, `"true"`, null and `True`
// must fail and not be converted. In `{"ativa":true,"ativa":true` the second key closes at column
// 21, the position its row expects. When both fields are absent the one declared first is named,
// and `[true]` has length 1 and fails at its closing bracket, column 6.
INSTANTIATE_TEST_SUITE_P(
    Table, EstadoSessaoReading,
    ::testing::Values(
        EstadoRow{"Active", R"({"ativa":true,"restante_seg":900})", EstadoSessao{true, 900}},
        EstadoRow{"EndedWithZero", R"({"restante_seg":0,"ativa":false})", EstadoSessao{false, 0}},
        EstadoRow{"Array", "[true, 18446744073709551615]", EstadoSessao{true, 18446744073709551615ull}},
        EstadoRow{"ArrayOfOne", "[true]", std::nullopt,
                  "invalid length 1, expected struct EstadoSessao with 2 elements at line 1 column 6", true},
        EstadoRow{"ArrayOfThree", "[true,1,2]", std::nullopt, "trailing characters"},
        EstadoRow{"UnknownKeys", R"({"ativa":true,"cliente":{"x":[1e999]},"restante_seg":5,"ativa2":null})",
                  EstadoSessao{true, 5}},
        EstadoRow{"BothMissing", R"({"x":1})", std::nullopt, "missing field `ativa`"},
        EstadoRow{"SecondMissing", R"({"ativa":false})", std::nullopt, "missing field `restante_seg`"},
        EstadoRow{"BooleanAsNumber", R"({"ativa":1,"restante_seg":5})", std::nullopt,
                  "invalid type: integer `1`, expected a boolean in field `ativa`"},
        EstadoRow{"BooleanAsZero", R"({"ativa":0,"restante_seg":5})", std::nullopt, "expected a boolean"},
        EstadoRow{"BooleanAsString", R"({"ativa":"true","restante_seg":5})", std::nullopt, "expected a boolean"},
        EstadoRow{"BooleanNull", R"({"ativa":null,"restante_seg":5})", std::nullopt, "expected a boolean"},
        EstadoRow{"BooleanMisspelt", R"({"ativa":tru,"restante_seg":5})", std::nullopt, "expected value"},
        EstadoRow{"BooleanUpperCase", R"({"ativa":True,"restante_seg":5})", std::nullopt, "expected value"},
        EstadoRow{"RepeatedField", R"({"ativa":true,"ativa":true,"restante_seg":5})", std::nullopt,
                  "duplicate field `ativa` at line 1 column 21", true},
        EstadoRow{"TopNull", "null", std::nullopt,
                  "invalid type: null, expected struct EstadoSessao at line 1 column 4", true},
        EstadoRow{"TopString", R"("ativa")", std::nullopt, "expected struct EstadoSessao"},
        EstadoRow{"Garbage", "Internal Server Error", std::nullopt, "expected value"}),
    row_name<EstadoSessao>);

// --- Erro -----------------------------------------------------------------------------------

using ErroRow = Row<Erro>;
class ErroReading : public ::testing::TestWithParam<ErroRow> {};
TEST_P(ErroReading, Body) { check(GetParam(), parse_erro(GetParam().body)); }

// With a single field, `["a","b"]` already fails at the comma in column 5, because nothing may
// follow the first element but the closing bracket. `{"error":"x"}` counts as an unknown key plus
// a missing field, since names must match in full. The expected sentence is split after `\xB3`
// because the next letter, d, is a hexadecimal digit and would otherwise be taken into the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ErroReading,
    ::testing::Values(
        ErroRow{"Sentence", R"({"erro":"C\u00f3digo inv\u00e1lido ou expirado."})",
                Erro{"C\xC3\xB3" "digo inv\xC3\xA1lido ou expirado."}},
        ErroRow{"Empty", R"({"erro":""})", Erro{""}},
        ErroRow{"ArrayOfOne", R"(["recusado"])", Erro{"recusado"}},
        ErroRow{"ArrayOfTwo", R"(["a","b"])", std::nullopt, "trailing characters at line 1 column 5", true},
        ErroRow{"EmptyArray", "[]", std::nullopt, "invalid length 0, expected struct Erro with 1 element at line 1 column 2", true},
        ErroRow{"Number", R"({"erro":404})", std::nullopt, "expected a string in field `erro`"},
        ErroRow{"Null", R"({"erro":null})", std::nullopt, "invalid type: null"},
        ErroRow{"Html", "<!DOCTYPE html><h1>Not Found</h1>", std::nullopt, "expected value at line 1 column 1", true},
        ErroRow{"TopNumber", "403", std::nullopt,
                "invalid type: integer `403`, expected struct Erro at line 1 column 3", true},
        ErroRow{"Missing", R"({"error":"x"})", std::nullopt, "missing field `erro`"}),
    row_name<Erro>);

// Answers: a body that could not be read fails with its own text, before any JSON is looked at.
TEST(AnswerReading, BodyErrorComesFirst) {
  HttpAnswer answer;
  answer.status = 200;
  // A body that reads well as Resgate, so a reader that looked at it first would succeed and lose
  // the body error.
  answer.body = kResgateObject;
  answer.body_error = "Operation timed out";
  EXPECT_EQ(read_resgate(answer).error(), "Operation timed out");
  // The body has no `ativa` and no `erro`, so the next two readers would complain about a missing
  // field if they parsed it. Equality also shows that the text is passed on without an added
  // position.
  EXPECT_EQ(read_estado_sessao(answer).error(), "Operation timed out");
  EXPECT_EQ(read_erro(answer).error(), "Operation timed out");
  // With the error gone the same answer reads well, which shows that body_error alone caused the
  // failures above.
  answer.body_error.reset();
  EXPECT_EQ(read_resgate(answer).value(), kResgate);
}

// The reader itself has no size limit: that is the agent's; a body of exactly the limit reads.
TEST(AnswerReading, BodyOfExactlyTheLimit) {
  std::string body = kResgateObject;
  // Pads with spaces, which are allowed after the value. This needs a limit no smaller than the
  // object itself, because resize would otherwise cut the JSON short.
  body.resize(RESPONSE_BODY_LIMIT, ' ');
  EXPECT_EQ(parse_resgate(body).value(), kResgate);
}

// A skipped value nested far deeper than any call stack would allow.
TEST(AnswerReading, MillionLevelsDeep) {
  // The value is two million brackets long and sits before the real fields. The reader therefore
  // has to keep its nesting state outside the call stack and still find its way back to the outer
  // object.
  const std::string body = resgate_with(R"("x":)" + deep_arrays(1'000'000) + ",");
  EXPECT_EQ(parse_resgate(body).value(), kResgate);
  // Here the brackets are never closed, so the input ends at full depth; this must come back as an
  // ordinary error.
  EXPECT_THAT(parse_resgate(R"({"x":)" + std::string(1'000'000, '[')).error(), HasSubstr("EOF while parsing"));
}

}  // namespace
}  // namespace karvelo
