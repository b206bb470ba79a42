/*
 * Reads JSON text into a tree of JsonValue nodes and writes such a tree back as text. parseJson
 * runs a recursive descent over one cursor: value() looks at the next character, calls string()
 * for texts and member names, and calls itself for elements and member values. A fault throws
 * InputError from the cursor's place, so no partial tree comes back. writeJson walks the tree the
 * same way down.
 */
#include "report/json_value.h"

#include "common/error.h"
#include "common/json.h"
#include "common/numbers.h"

namespace fallowmere {

// Members are searched in file order, so the first of two equal names wins. A missing name, or a
// value that is no object, gives the one shared null, which lets calls chain: r["a"]["b"] on a
// record without "a" is null again. The reference points into this value and must not outlive it.
const JsonValue& JsonValue::operator[](std::string_view key) const {
  static const JsonValue none;
  for (const auto& [k, v] : members)
    if (k == key) return v;
  return none;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  JsonValue document() {
    JsonValue v = value();
    space();
    if (i_ != t_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw InputError("Not a valid JSON record: " + what + " at byte " + std::to_string(i_));
  }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  // Moves the cursor only on a full match, so callers can try one word after another. Near the end
  // substr gives a shorter piece, which simply compares unequal.
  bool take(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // Appends the code point in one to four bytes by its size; 0xE9, for one, needs two: 0xC0 | 3
  // and 0x80 | 0x29, the bytes C3 A9.
  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  unsigned hex4() {
    if (i_ + 4 > t_.size()) fail("a short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("a bad \\u escape");
    }
    return v;
  }
  std::string string() {
    ++i_;  // the opening quote
    std::string out;
    while (true) {
      if (i_ >= t_.size()) fail("an unterminated string");
      const char c = t_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) fail("an unterminated string");
      const char e = t_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && take("\\u")) {
            const unsigned lo = hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8(out, cp);
          break;
        }
        default: fail("a bad escape");
      }
    }
  }
  JsonValue value() {
    space();
    if (i_ >= t_.size()) fail("a missing value");
    JsonValue v;
    const char c = t_[i_];
    if (c == '{') {
      v.kind = JsonValue::Kind::Object;
      ++i_;
      space();
      // The empty object has to be caught before the loop, which insists on a member name; for the
      // same reason a comma right before '}' is refused.
      if (take("}")) return v;
      while (true) {
        space();
        if (i_ >= t_.size() || t_[i_] != '"') fail("a missing member name");
        std::string key = string();
        space();
        if (!take(":")) fail("a missing ':'");
        v.members.push_back(JsonMember{std::move(key), value()});
        space();
        if (take("}")) return v;
        if (!take(",")) fail("a missing ',' or '}'");
      }
    }
    if (c == '[') {
      v.kind = JsonValue::Kind::Array;
      ++i_;
      space();
      if (take("]")) return v;
      while (true) {
        v.items.push_back(value());
        space();
        if (take("]")) return v;
        if (!take(",")) fail("a missing ',' or ']'");
      }
    }
    if (c == '"') {
      v.kind = JsonValue::Kind::String;
      v.text = string();
      return v;
    }
    if (take("true")) {
      v.kind = JsonValue::Kind::Bool;
      v.boolean = true;
      return v;
    }
    if (take("false")) {
      v.kind = JsonValue::Kind::Bool;
      return v;
    }
    // A new JsonValue already has the kind Null, so nothing needs setting.
    if (take("null")) return v;
    // The scan only gathers characters that can occur in a number; whether "1e5" or "1-2" is one
    // is left to parseDouble.
    const std::size_t start = i_;
    while (i_ < t_.size() && std::string_view("+-0123456789.eE").find(t_[i_]) != std::string_view::npos) ++i_;
    auto n = parseDouble(t_.substr(start, i_ - start));
    if (!n) fail("a bad value");
    v.kind = JsonValue::Kind::Number;
    v.number = *n;
    return v;
  }

  // A view, not a copy: the text must outlive the parser. The finished tree holds strings of its
  // own and does not need it.
  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

JsonValue parseJson(std::string_view text) {
  return Parser(text).document();
}

std::string writeJson(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return json::boolean(v.boolean);
    case JsonValue::Kind::Number: return json::number(v.number);
    case JsonValue::Kind::String: return json::string(v.text);
    case JsonValue::Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + writeJson(v.items[i]);
      return out + "]";
    }
    case JsonValue::Kind::Object: {
      json::ObjectWriter o;
      for (const auto& [key, value] : v.members) o.raw(key, writeJson(value));
      return o.finish();
    }
  }
  return "null";
}

}  // namespace fallowmere
