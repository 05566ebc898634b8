// The JSON reader here is our own on purpose: a general JSON library accepts a byte-order mark, stops
// on a number like 1e999 or on invalid UTF-8 inside a value that we only have to skip, and keeps the
// last of a repeated key instead of refusing it. This one is strict RFC 8259, refuses a repeated field
// at its second key, skips unknown values by their syntax alone with an explicit stack, and names
// every problem with its line and column.
#include "session/records.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/text.h"

namespace karvelo {
namespace {

// The type picks the branch in read_field and with it the variant alternative stored: Text gives
// std::string, U64 gives std::uint64_t, Bool gives bool. The parse functions at the end rely on
// that pairing when they call std::get.
enum class FieldType { Text, U64, Bool };

struct FieldSpec {
  std::string_view name;
  FieldType type;
};

// The position of a field in `fields` is also its slot in FieldValues, its bit in read_object's
// `seen` mask and its place in the array form of the record.
struct RecordLayout {
  std::string_view expected;     // for a value of another kind
  std::string_view array_shape;  // for an array that is too short
  std::span<const FieldSpec> fields;
};

// The order is fixed: parse_resgate takes slots 0 to 6 by number, and a body sent as a JSON array
// must list its elements in this order. A moved or inserted field needs the same change there.
constexpr FieldSpec kResgateFields[] = {
    {"token", FieldType::Text},      {"cliente", FieldType::Text},    {"endereco", FieldType::Text},
    {"servidor_chave", FieldType::Text}, {"endpoint", FieldType::Text}, {"permitidos", FieldType::Text},
    {"restante_seg", FieldType::U64},
};
// Slot 0 is the flag and slot 1 the number, as parse_estado_sessao reads them.
constexpr FieldSpec kEstadoSessaoFields[] = {{"ativa", FieldType::Bool}, {"restante_seg", FieldType::U64}};
constexpr FieldSpec kErroFields[] = {{"erro", FieldType::Text}};

// The element count inside the text is written by hand, so it has to change together with the
// field table.
constexpr RecordLayout kResgate{"struct Resgate", "struct Resgate with 7 elements", kResgateFields};
constexpr RecordLayout kEstadoSessao{"struct EstadoSessao", "struct EstadoSessao with 2 elements",
                                   kEstadoSessaoFields};
constexpr RecordLayout kErro{"struct Erro", "struct Erro with 1 element", kErroFields};

// Must be no less than the field count of the longest layout, here kResgateFields with 7, because
// read_field indexes the array without a bounds check.
constexpr std::size_t kMaxFields = 7;
using FieldValue = std::variant<std::monostate, std::string, std::uint64_t, bool>;
using FieldValues = std::array<FieldValue, kMaxFields>;

// Byte classes for the string loops: 1 = ends a plain run inside a string being skipped
// ('"', '\\', control characters); 2 = additionally a byte >= 0x80, which a decoded text must check.
constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
// skip_string stops at class 1 alone, so bytes from 0x80 up pass unexamined; decode_string stops
// at anything but class 0, so it also halts at those bytes and has them checked.
constexpr std::array<std::uint8_t, 256> kClass = make_classes();

// Gives -1 for anything that is not a hex digit; callers test for a negative result before using
// it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// A number's text in a failure message, shortened when it is long.
std::string excerpt(std::string_view text) {
  // A text of 41 characters becomes its first 20, three dots and its last 10, 33 in all. Cutting
  // by bytes cannot split a character, since a scanned number is plain ASCII.
  if (text.size() <= 40) return std::string(text);
  return std::string(text.substr(0, 20)) + "..." + std::string(text.substr(text.size() - 10));
}

// `text` is a view into the body being read, so it must not outlive that body.
struct Number {
  std::string_view text;
  bool negative = false;
  bool integral = true;  // no fraction, no exponent
};

// A single forward pass over the body with one cursor, `p_`, which stays between `begin_` and
// `end_`. Parsing methods return false once `error_` is set, and callers pass that false straight
// up, so the first problem found is the one reported. A Reader serves one body once: nothing moves
// the cursor back to the start.
class Reader {
 public:
  explicit Reader(std::string_view body) : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}

  // The whole body as one record of `layout`.
  Result<void> read(const RecordLayout& layout, FieldValues& out) {
    // Layout and output are borrowed for the call. After a failure `out` may hold the fields read
    // before it, so it must be used on success alone.
    layout_ = &layout;
    out_ = &out;
    if (read_document()) return {};
    return Failure{std::move(error_)};
  }

 private:
  const char* const begin_;
  const char* p_;
  const char* const end_;
  const RecordLayout* layout_ = nullptr;
  FieldValues* out_ = nullptr;
  std::string error_;
  std::string key_;          // the key being decoded, reused
  std::vector<bool> stack_;  // open brackets of a skipped value: true = object

  // --- failures -------------------------------------------------------------------------------

  // Line of `at` and the start of that line.
  std::size_t locate(const char* at, const char*& line_start) const {
    // Rescans from the start of the body, which is affordable because it runs on failure alone and
    // spares the parser from counting lines. A line ends at '\n', so "\r\n" counts once.
    line_start = begin_;
    std::size_t line = 1;
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    return line;
  }

  bool fail_text(std::string what, std::size_t line, std::size_t column) {
    error_ = std::move(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  // At the byte `at`: its line and 1-based column.
  bool fail(std::string what, const char* at) {
    const char* line_start;
    const std::size_t line = locate(at, line_start);
    return fail_text(std::move(what), line, static_cast<std::size_t>(at - line_start) + 1);
  }

  // At the end of the body: the column is the count of bytes on the last line (0 when it is empty).
  bool fail_eof(std::string_view what) {
    // The body {"erro" has 7 bytes and ends where a colon is due, so it is reported at column 7,
    // the last byte present.
    const char* line_start;
    const std::size_t line = locate(end_, line_start);
    return fail_text(std::string(what), line, static_cast<std::size_t>(end_ - line_start));
  }

  // For callers that found either the end or a wrong byte in one test and must now tell the two
  // apart.
  bool eof_or(const char* what_at_byte, std::string_view what_at_eof) {
    if (p_ == end_) return fail_eof(what_at_eof);
    return fail(what_at_byte, p_);
  }

  // --- small pieces ---------------------------------------------------------------------------

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Compares byte by byte so that the failure points at the first wrong one: "trux" fails at its
  // fourth byte, "tru" as an early end. What follows the word is left to the caller, which refuses
  // the x of "truex" as no separator.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (*p_ != c) return fail("expected value", p_);
      ++p_;
    }
    return true;
  }

  // One number by the JSON grammar; its range is not looked at.
  bool scan_number(Number& n) {
    // The caller must have checked that a byte is left, since the first one is read at once. On
    // success `p_` is just past the number.
    const char* start = p_;
    n.negative = false;
    n.integral = true;
    if (*p_ == '-') {
      n.negative = true;
      ++p_;
    }
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
      // "0" and "0.5" pass, while "01" fails at its second digit.
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number: leading zero", p_);
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail("invalid number", p_);
    }
    if (p_ < end_ && *p_ == '.') {
      // The form decides, not the value: "1.0" and "1e2" both count as not integral, and
      // read_field refuses them for an integer field.
      n.integral = false;
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail("invalid number", p_);
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      n.integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail("invalid number", p_);
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    n.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // A string by syntax alone: escapes must be well formed, other bytes may be anything but
  // control characters. `p_` is at the opening quote.
  bool skip_string() {
    // Nothing is stored, so this serves skipped keys and values, where only the position after the
    // closing quote matters.
    ++p_;
    for (;;) {
      while (p_ < end_ && kClass[static_cast<unsigned char>(*p_)] != 1) ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (p_ == end_) return fail_eof("EOF while parsing a string");
        switch (*p_) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++p_;
            break;
          case 'u':
            ++p_;
            for (int i = 0; i < 4; ++i, ++p_) {
              if (p_ == end_) return fail_eof("EOF while parsing a string");
              if (hex_value(*p_) < 0) return fail("invalid escape", p_);
            }
            break;
          default:
            return fail("invalid escape", p_);
        }
        continue;
      }
      // The run stopped at a class 1 byte that is neither quote nor backslash, which leaves
      // control characters.
      return fail("control character (\\u0000-\\u001F) found while parsing a string", p_);
    }
  }

  // Four hex digits after "\u"; `p_` is at the first.
  bool hex4(std::uint32_t& out) {
    // Each digit shifts the earlier ones by four bits: "20AC" goes 2, 32, 522, 8364. Four digits
    // cannot exceed 0xFFFF.
    out = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const int v = hex_value(*p_);
      if (v < 0) return fail("invalid escape", p_);
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // One well-formed UTF-8 sequence at `p_` (a lead byte >= 0x80), appended to `out`.
  bool utf8_sequence(std::string& out) {
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    const Utf8Sequence seq = decode_utf8(rest);
    if (!seq.valid()) {
      // When the bytes that fit reach the end of the body, the sequence was cut short and is
      // reported as an early end; otherwise the failure points at the first byte that does not
      // fit.
      if (seq.fits == rest.size()) return fail_eof("EOF while parsing a string");
      return fail("invalid UTF-8 in string", p_ + seq.fits);
    }
    out.append(p_, seq.length);
    p_ += seq.length;
    return true;
  }

  // A string decoded in full into `out`: valid UTF-8, valid escapes, surrogates paired.
  // `p_` is at the opening quote.
  bool decode_string(std::string& out) {
    // Plain runs are copied in one append; the loop then handles the single byte that stopped the
    // run and starts the next run. On failure `out` may hold the part decoded so far.
    out.clear();
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && kClass[static_cast<unsigned char>(*p_)] == 0) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!utf8_sequence(out)) return false;
        continue;
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string", p_);
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      switch (*p_) {
        case '"': out.push_back('"'); ++p_; break;
        case '\\': out.push_back('\\'); ++p_; break;
        case '/': out.push_back('/'); ++p_; break;
        case 'b': out.push_back('\b'); ++p_; break;
        case 'f': out.push_back('\f'); ++p_; break;
        case 'n': out.push_back('\n'); ++p_; break;
        case 'r': out.push_back('\r'); ++p_; break;
        case 't': out.push_back('\t'); ++p_; break;
        case 'u': {
          // Kept at the backslash, so that a surrogate failure points to the start of the escape
          // even after its digits have been consumed.
          const char* escape = p_ - 1;
          ++p_;
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          // A low half may come only as the second of a pair, which is read below; met here, it
          // stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate in \\u escape", escape);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            for (const char expected : {'\\', 'u'}) {
              if (p_ == end_) return fail_eof("EOF while parsing a string");
              if (*p_ != expected) return fail("unpaired surrogate in \\u escape", escape);
              ++p_;
            }
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate in \\u escape", escape);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape", p_);
      }
    }
  }

  // What kind of value starts at `p_`, for a failure that names it. Literals and numbers are read
  // first (so that their own syntax fails first); `at` becomes the byte to report.
  bool describe_value(std::string& kind, const char*& at) {
    // Strings, objects and arrays are named from their first byte and left unread, so `at` stays
    // there for them.
    at = p_;
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    switch (*p_) {
      case '"': kind = "string"; return true;
      case '{': kind = "object"; return true;
      case '[': kind = "array"; return true;
      case 'n':
        if (!literal("null")) return false;
        kind = "null";
        break;
      case 't':
        if (!literal("true")) return false;
        kind = "boolean `true`";
        break;
      case 'f':
        if (!literal("false")) return false;
        kind = "boolean `false`";
        break;
      default: {
        if (*p_ != '-' && !(*p_ >= '0' && *p_ <= '9')) return fail("expected value", p_);
        Number n;
        if (!scan_number(n)) return false;
        // The fraction test comes before the sign test, so -1.5 is a floating point and -1 a
        // negative integer.
        kind = (!n.integral ? "floating point `" : n.negative ? "negative integer `" : "integer `") +
               excerpt(n.text) + "`";
        break;
      }
    }
    // Literals and numbers are reported at their last byte: in {"ativa":null} the failure is at
    // column 13, the second l.
    at = p_ - 1;
    return true;
  }

  // A malformed value is reported for its syntax rather than its type, because describe_value
  // fails first. An empty `field` means the top-level value, and the message then names no field.
  bool wrong_type(std::string_view expected, std::string_view field) {
    std::string kind;
    const char* at = nullptr;
    if (!describe_value(kind, at)) return false;
    std::string what = "invalid type: " + kind + ", expected " + std::string(expected);
    if (!field.empty()) what += " in field `" + std::string(field) + "`";
    return fail(std::move(what), at);
  }

  // --- the record -----------------------------------------------------------------------------

  bool read_document() {
    // Must come before the general dispatch, which would report the mark's first byte as a plain
    // "expected value".
    if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF &&
        static_cast<unsigned char>(p_[1]) == 0xBB && static_cast<unsigned char>(p_[2]) == 0xBF)
      return fail("unexpected byte-order mark", p_);
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    if (*p_ == '{') {
      if (!read_object()) return false;
    } else if (*p_ == '[') {
      if (!read_array()) return false;
    } else {
      return wrong_type(layout_->expected, {});
    }
    skip_ws();
    // The body is exactly one value; apart from white space nothing may follow it.
    if (p_ != end_) return fail("trailing characters", p_);
    return true;
  }

  bool read_object() {
    const auto fields = layout_->fields;
    // Bit i is set once field i has been read. The mask has 32 bits, which bounds how many fields
    // a layout may have.
    std::uint32_t seen = 0;
    ++p_;
    skip_ws();
    // An empty object is well formed here and fails below, at the check for missing fields.
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        if (*p_ != '"') return fail("key must be a string", p_);
        if (!decode_string(key_)) return false;
        // The closing quote of the key, where a duplicate is reported.
        const char* key_end = p_ - 1;
        // The field count stands for "unknown key"; such a key's value is skipped, and it may
        // occur more than once.
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].name == key_) {
            index = i;
            break;
          }
        }
        // Tested before the second value is read, so that value cannot replace the first. For
        // {"erro":"a","erro":"b"} the failure is at column 18.
        if (index < fields.size() && (seen & (1u << index)) != 0)
          return fail("duplicate field `" + std::string(fields[index].name) + "`", key_end);
        skip_ws();
        if (p_ == end_ || *p_ != ':') return eof_or("expected `:`", "EOF while parsing an object");
        ++p_;
        skip_ws();
        if (index < fields.size()) {
          if (!read_field(index)) return false;
          seen |= 1u << index;
        } else if (!skip_value()) {
          return false;
        }
        skip_ws();
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          // Without this test the brace would be refused on the next turn as "key must be a
          // string", which hides the real cause.
          if (p_ < end_ && *p_ == '}') return fail("trailing comma", p_);
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          break;
        }
        return fail("expected `,` or `}`", p_);
      }
    }
    // The first absent field in layout order is named, at the closing brace. Passing this loop is
    // what guarantees that each slot is filled.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if ((seen & (1u << i)) == 0) return fail("missing field `" + std::string(fields[i].name) + "`", p_ - 1);
    }
    return true;
  }

  // The same record in positional form: element i is field i, and the count must match exactly.
  // The loop is left with success at one place, the closing bracket after the last field.
  bool read_array() {
    const auto fields = layout_->fields;
    ++p_;
    skip_ws();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (p_ == end_) return fail_eof("EOF while parsing a list");
      if (*p_ == ']') {
        // Past the first turn a bracket can be met here only after a comma; on the first turn it
        // means an empty array.
        if (i > 0) return fail("trailing comma", p_);
        return too_short(0);
      }
      if (!read_field(i)) return false;
      skip_ws();
      if (p_ == end_) return fail_eof("EOF while parsing a list");
      if (*p_ == ']') {
        if (i + 1 == fields.size()) break;
        // [true] read as kEstadoSessao fails with "invalid length 1" at column 6, the bracket.
        return too_short(i + 1);
      }
      if (*p_ != ',') return fail("expected `,` or `]`", p_);
      const char* comma = p_;
      ++p_;
      skip_ws();
      if (i + 1 == fields.size()) {
        // Every element has been read: what follows can only be a surplus.
        if (p_ < end_ && *p_ == ']') return fail("trailing comma", p_);
        // The surplus itself is not parsed: ["a","b"] read as kErro is refused at the comma,
        // column 5.
        return fail("trailing characters", comma);
      }
    }
    ++p_;  // the closing bracket
    return true;
  }

  bool too_short(std::size_t found) {
    return fail("invalid length " + std::to_string(found) + ", expected " + std::string(layout_->array_shape), p_);
  }

  // The slot is written after the whole value has passed, so a failed field leaves it unset. Null
  // is accepted for no type.
  bool read_field(std::size_t index) {
    const FieldSpec& field = layout_->fields[index];
    FieldValue& slot = (*out_)[index];
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    switch (field.type) {
      case FieldType::Text: {
        if (*p_ != '"') return wrong_type("a string", field.name);
        std::string text;
        if (!decode_string(text)) return false;
        slot = std::move(text);
        return true;
      }
      case FieldType::Bool:
        // The first letter picks the word to expect; literal() then checks the rest, so "tru"
        // fails as a syntax error, not a wrong type.
        if (*p_ == 't' || *p_ == 'f') {
          const bool value = *p_ == 't';
          if (!literal(value ? "true" : "false")) return false;
          slot = value;
          return true;
        }
        return wrong_type("a boolean", field.name);
      case FieldType::U64: {
        // A minus sign is refused here, so even -0 counts as a wrong type.
        if (!(*p_ >= '0' && *p_ <= '9')) return wrong_type("an unsigned 64-bit integer", field.name);
        const char* start = p_;
        Number n;
        if (!scan_number(n)) return false;
        if (!n.integral) {
          // The cursor goes back because wrong_type reads the number again to quote it in the
          // message.
          p_ = start;
          return wrong_type("an unsigned 64-bit integer", field.name);
        }
        std::uint64_t value = 0;
        for (char c : n.text) {
          const auto digit = static_cast<std::uint64_t>(c - '0');
          // Tests before multiplying, so the sum cannot wrap. With value 1844674407370955161 a
          // next digit 5 still fits and gives the maximum, 18446744073709551615; a 6 lowers the
          // bound to 1844674407370955160 and is refused.
          if (value > (UINT64_MAX - digit) / 10)
            return fail("number `" + excerpt(n.text) + "` out of range in field `" + std::string(field.name) + "`",
                        p_ - 1);
          value = value * 10 + digit;
        }
        slot = value;
        return true;
      }
    }
    return false;
  }

  // The value at `p_`, whatever it holds, by syntax alone, without recursion.
  bool skip_value() {
    // The outer loop reads the start of one value, the inner one closes whatever that value
    // completes. In [{"a":1},2] the 1 is followed by a brace that pops the object, the comma leads
    // on to 2, and the last bracket empties the stack. Depth costs heap memory instead of call
    // stack, so deep nesting does not exhaust the latter.
    stack_.clear();
    for (;;) {
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      switch (*p_) {
        case '{':
          ++p_;
          skip_ws();
          // An empty container is complete at once and is not pushed; the break leads to the
          // closing loop as for a scalar.
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            break;
          }
          stack_.push_back(true);
          if (!skip_key()) return false;
          // Goes on to the first member's value, past the closing loop, since nothing is complete
          // yet.
          continue;
        case '[':
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            break;
          }
          stack_.push_back(false);
          continue;
        case '"':
          if (!skip_string()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          if (*p_ != '-' && !(*p_ >= '0' && *p_ <= '9')) return fail("expected value", p_);
          Number n;
          if (!scan_number(n)) return false;
          break;
        }
      }
      // A value is complete: close what it completes, up to the next value or the end.
      for (;;) {
        // Returns without skipping white space; read_object does that after the value.
        if (stack_.empty()) return true;
        const bool object = stack_.back();
        skip_ws();
        if (p_ == end_) return fail_eof(object ? "EOF while parsing an object" : "EOF while parsing a list");
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == (object ? '}' : ']')) return fail("trailing comma", p_);
          // Inside an object the next value stands behind a key and a colon, which must be passed
          // first.
          if (object && !skip_key()) return false;
          break;
        }
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          // The closed container is itself a complete value, so its parent is looked at next.
          continue;
        }
        return fail(object ? "expected `,` or `}`" : "expected `,` or `]`", p_);
      }
      skip_ws();
    }
  }

  // A key of a skipped object and its colon; `p_` is where the key should start.
  bool skip_key() {
    // Keys are checked for syntax alone, so repeated ones inside a skipped object go unnoticed. On
    // success `p_` is where the value should start.
    if (p_ == end_) return fail_eof("EOF while parsing an object");
    if (*p_ != '"') return fail("key must be a string", p_);
    if (!skip_string()) return false;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return eof_or("expected `:`", "EOF while parsing an object");
    ++p_;
    skip_ws();
    return true;
  }
};

Result<void> read_record(std::string_view body, const RecordLayout& layout, FieldValues& out) {
  Reader reader(body);
  return reader.read(layout, out);
}

// std::get throws if the slot holds another type, so call this only after a successful read and
// for a Text field. The slot's string is moved out, so take it once.
std::string take_text(FieldValue& v) { return std::move(std::get<std::string>(v)); }

}  // namespace

// The slot numbers follow kResgateFields. A successful read has filled all seven with the right
// types, whether the body was an object or an array.
Result<Resgate> parse_resgate(std::string_view body) {
  FieldValues v;
  if (auto read = read_record(body, kResgate, v); !read) return read.failure();
  Resgate r;
  r.token = take_text(v[0]);
  r.cliente = take_text(v[1]);
  r.endereco = take_text(v[2]);
  r.servidor_chave = take_text(v[3]);
  r.endpoint = take_text(v[4]);
  r.permitidos = take_text(v[5]);
  r.restante_seg = std::get<std::uint64_t>(v[6]);
  return r;
}

Result<EstadoSessao> parse_estado_sessao(std::string_view body) {
  FieldValues v;
  if (auto read = read_record(body, kEstadoSessao, v); !read) return read.failure();
  // The member order of EstadoSessao has to match these two slots.
  return EstadoSessao{std::get<bool>(v[0]), std::get<std::uint64_t>(v[1])};
}

Result<Erro> parse_erro(std::string_view body) {
  FieldValues v;
  if (auto read = read_record(body, kErro, v); !read) return read.failure();
  return Erro{take_text(v[0])};
}

Result<Resgate> read_resgate(const HttpAnswer& answer) {
  // A body error wins over whatever part of the body is present. The status is not looked at here,
  // so the caller picks the reader that suits it.
  if (answer.body_error) return Failure{*answer.body_error};
  return parse_resgate(answer.body);
}

Result<EstadoSessao> read_estado_sessao(const HttpAnswer& answer) {
  if (answer.body_error) return Failure{*answer.body_error};
  return parse_estado_sessao(answer.body);
}

// A body that is not the expected JSON gives a Failure too, so a caller must be ready to get no
// Erro out of an error status.
Result<Erro> read_erro(const HttpAnswer& answer) {
  if (answer.body_error) return Failure{*answer.body_error};
  return parse_erro(answer.body);
}

}  // namespace karvelo
