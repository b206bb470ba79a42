#include "gis/filter.h"

#include <cctype>
#include <cstdlib>

#include "common/error.h"
#include "common/numbers.h"
#include "gis/field_value.h"

namespace fallowmere {

bool Condition::test(std::optional<double> v) const {
  if (!v) return false;
  switch (op) {
    case Comparison::Equal: return *v == value;
    case Comparison::NotEqual: return *v != value;
    case Comparison::Less: return *v < value;
    case Comparison::LessOrEqual: return *v <= value;
    case Comparison::Greater: return *v > value;
    case Comparison::GreaterOrEqual: return *v >= value;
  }
  return false;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Filter parse() {
    std::vector<Condition> conditions;
    skipBlanks();
    if (atEnd()) return Filter{};
    for (;;) {
      conditions.push_back(condition());
      skipBlanks();
      if (atEnd()) break;
      if (!keyword("AND")) fail("expected AND");
    }
    return Filter(std::move(conditions));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw InputError("Cannot use the where clause '" + std::string(text_) + "': " + what + " at position " +
                     std::to_string(pos_ + 1));
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  void skipBlanks() {
    while (!atEnd() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  static bool nameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || (c & 0x80);
  }

  bool keyword(std::string_view word) {
    if (text_.size() - pos_ < word.size() || !equalsIgnoreCase(text_.substr(pos_, word.size()), word)) return false;
    std::size_t after = pos_ + word.size();
    if (after < text_.size() && nameChar(text_[after])) return false;
    pos_ = after;
    return true;
  }

  std::string fieldName() {
    skipBlanks();
    char open = peek();
    if (open == '[' || open == '"') {
      char close = open == '[' ? ']' : '"';
      std::size_t end = text_.find(close, pos_ + 1);
      if (end == std::string_view::npos || end == pos_ + 1) fail("unclosed or empty field name");
      std::string name(text_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return name;
    }
    std::size_t start = pos_;
    while (!atEnd() && nameChar(peek())) ++pos_;
    if (pos_ == start || std::isdigit(static_cast<unsigned char>(text_[start]))) fail("expected a field name");
    return std::string(text_.substr(start, pos_ - start));
  }

  Comparison comparison() {
    skipBlanks();
    auto take = [&](std::string_view op) {
      if (text_.substr(pos_, op.size()) != op) return false;
      pos_ += op.size();
      return true;
    };
    if (take("<>") || take("!=")) return Comparison::NotEqual;
    if (take("<=")) return Comparison::LessOrEqual;
    if (take(">=")) return Comparison::GreaterOrEqual;
    if (take("<")) return Comparison::Less;
    if (take(">")) return Comparison::Greater;
    if (take("=")) return Comparison::Equal;
    fail("expected a comparison (=, <>, <, <=, >, >=)");
  }

  double number() {
    skipBlanks();
    std::size_t start = pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    while (!atEnd() && (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '.')) ++pos_;
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      while (!atEnd() && std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    const ParsedNumber parsed = parseNumberText(token);
    if (parsed.status == ParsedNumber::Status::OutOfRange) {
      pos_ = start;
      fail("the number " + std::string(token) + " is out of range");
    }
    if (token.empty() || !parsed.ok()) {
      pos_ = start;
      fail("expected a number");
    }
    if (!atEnd() && nameChar(peek())) fail("expected a number");
    return parsed.value;
  }

  Condition condition() {
    Condition c;
    c.field = fieldName();
    c.op = comparison();
    c.value = number();
    return c;
  }
};

const char* opText(Comparison op) {
  switch (op) {
    case Comparison::Equal: return " = ";
    case Comparison::NotEqual: return " <> ";
    case Comparison::Less: return " < ";
    case Comparison::LessOrEqual: return " <= ";
    case Comparison::Greater: return " > ";
    case Comparison::GreaterOrEqual: return " >= ";
  }
  return " ? ";
}

bool plainName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || (c & 0x80))) return false;
  return true;
}

// The field as the clause must write it to parse back to the same name.
std::string fieldText(const std::string& name) {
  if (plainName(name)) return name;
  if (name.find(']') == std::string::npos) return "[" + name + "]";
  return "\"" + name + "\"";
}

}  // namespace

Filter Filter::parse(std::string_view whereClause) {
  return Parser(whereClause).parse();
}

std::string Filter::text() const {
  std::string out;
  for (const auto& c : conditions_) {
    if (!out.empty()) out += " AND ";
    out += fieldText(c.field) + opText(c.op) + formatShortest(c.value);
  }
  return out;
}

std::vector<int> Filter::resolve(const std::function<int(std::string_view)>& findField) const {
  std::vector<int> out;
  out.reserve(conditions_.size());
  for (const auto& c : conditions_) {
    int i = findField(c.field);
    if (i < 0)
      throw InputError("The where clause '" + text() + "' names the field '" + c.field + "', which does not exist");
    out.push_back(i);
  }
  return out;
}

bool Filter::matches(const std::vector<int>& resolved, const std::function<std::optional<double>(int)>& number) const {
  for (std::size_t i = 0; i < conditions_.size(); ++i)
    if (!conditions_[i].test(number(resolved[i]))) return false;
  return true;
}

}  // namespace fallowmere
