#pragma once
// A small JSON reader for the run records the report and the merge of a
// split run read back, and its writer.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fallowmere {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in file order

  // The member of that name; a null value when there is none.
  const JsonValue& operator[](std::string_view key) const;
  std::string str() const { return kind == Kind::String ? text : std::string(); }
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Throws InputError naming the offset of the first fault.
JsonValue parseJson(std::string_view text);

// The value as JSON text, members in their order: what parseJson reads back
// as the same value.
std::string writeJson(const JsonValue& value);

}  // namespace fallowmere
