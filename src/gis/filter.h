#pragma once
// The where clauses the stages build ("wxdata.TM_Jan > 0 AND wxdata.TM_Jan < 150",
// "IREF <> 0"), parsed into a small filter that is evaluated over rows in
// memory. A clause is never handed to a database engine, so no user text can
// change a statement.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fallowmere {

enum class Comparison { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual };

struct Condition {
  std::string field;  // as written, possibly qualified ("wxdata.TM_Jan"); brackets or quotes removed
  Comparison op = Comparison::Equal;
  double value = 0;

  // A null (or non-numeric) field value satisfies no condition, as in SQL.
  bool test(std::optional<double> fieldValue) const;
};

// Conditions joined by AND; no condition selects every row.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Condition> conditions) : conditions_(std::move(conditions)) {}

  // Grammar: clause := condition { AND condition } ; condition := field op number ;
  // op := = | <> | != | < | <= | > | >= ; field := name[.name] | [name] | "name".
  // An empty or blank clause gives the empty filter. Anything else throws
  // InputError naming the clause.
  static Filter parse(std::string_view whereClause);

  bool empty() const { return conditions_.empty(); }
  const std::vector<Condition>& conditions() const { return conditions_; }
  std::string text() const;

  // Resolves every condition's field to an index with findField (-1: missing,
  // which throws InputError naming the field); the same order as conditions().
  std::vector<int> resolve(const std::function<int(std::string_view)>& findField) const;

  // Evaluates with resolved indices and a number reader for one row.
  bool matches(const std::vector<int>& resolved, const std::function<std::optional<double>(int)>& number) const;

 private:
  std::vector<Condition> conditions_;
};

}  // namespace fallowmere
