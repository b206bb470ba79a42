/*
 * Turns the text of command line options into typed values while CLI11 parses. Most builders
 * register a callback that receives the raw text, reads it with the local helpers and stores the
 * value in the caller's target; a text that does not fit leaves as a CLI11 validation error, so
 * parsing ends there. The callbacks hold the target by reference, so it must stay alive and in
 * place until parsing is over. Where help shows a default taken from the target, it is the value
 * held at registration, so defaults have to be set before the builder is called.
 */
#include "cli/options.h"

#include <cmath>
#include <sstream>

#include "common/numbers.h"

namespace fallowmere::cli {

namespace {

// The constructor with an exit code takes the message whole, while the one with two strings would
// put a name and a colon before it. Because this never returns, callers may use an optional right
// after refusing the empty case.
[[noreturn]] void refuse(const std::string& message) {
  throw CLI::ValidationError(message, CLI::ExitCodes::ValidationError);
}

// Needs at least one bound: the last line reads max without a test. number() keeps to this, as it
// asks for the text only after a bound was broken.
std::string rangeText(const NumberRange& r) {
  if (r.min && r.max) return formatShortest(*r.min) + " to " + formatShortest(*r.max);
  if (r.min) return "at least " + formatShortest(*r.min);
  return "at most " + formatShortest(*r.max);
}

// A number of an option's text; one past a double's range is refused as such
// rather than called something else.
std::optional<double> optionNumber(const std::string& text) {
  const ParsedNumber parsed = parseNumberText(text);
  // Tested before ok(), so that a number too large for a double gets its own message and does not
  // end up as "not a number".
  if (parsed.status == ParsedNumber::Status::OutOfRange)
    refuse("The number '" + text + "' is out of range (beyond what a double holds)");
  // Not a number is no error yet: addExtent goes on to take such a text as a dataset, while the
  // other callers refuse it in their own words.
  if (!parsed.ok()) return std::nullopt;
  return parsed.value;
}

double number(const std::string& name, const std::string& text, const NumberRange& range) {
  std::optional<double> v = optionNumber(text);
  if (!v) refuse(name + " must be a number, not '" + text + "'");
  // Both bounds are inclusive and a missing one is skipped: with 0 to 100, the text 100 passes and
  // 100.5 is refused.
  if ((range.min && *v < *range.min) || (range.max && *v > *range.max))
    refuse(name + " must be " + rangeText(range) + ", not " + text);
  return *v;
}

long whole(const std::string& name, const std::string& text, const NumberRange& range) {
  double v = number(name, text, range);
  // The test is on the value and not the spelling, so 2e3 passes as 2000 and 2.5 is refused. Up to
  // 1e15 a double holds each whole number exactly. The range was checked first, so 12.5 for 1 to
  // 12 gets the range message.
  if (v != std::floor(v) || std::fabs(v) > 1e15) refuse(name + " must be a whole number, not '" + text + "'");
  return static_cast<long>(v);
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream s(text);
  std::string part;
  while (std::getline(s, part, ',')) parts.push_back(part);
  // getline gives no part after a final comma, so "1,2,3," would pass as three parts. The empty
  // part added here makes it four, and addColor refuses it. An empty text gives no parts at all.
  if (!text.empty() && text.back() == ',') parts.emplace_back();
  return parts;
}

// The option's first long name, for messages.
std::string longName(const std::string& names) {
  std::stringstream s(names);
  std::string name, first;
  while (std::getline(s, name, ',')) {
    if (first.empty()) first = name;
    // Matches only at the start of the name: "-o,--output,--out" gives "--output". Without a long
    // name the first one listed is used.
    if (name.rfind("--", 0) == 0) return name;
  }
  return first;
}

}  // namespace

CLI::Option* addNumber(CLI::App& cmd, const std::string& name, double& target, const std::string& help,
                       NumberRange range) {
  // Worked out here and copied into the callback, which runs after this function has returned.
  auto flag = longName(name);
  return cmd
      .add_option_function<std::string>(
          name, [&target, flag, range](const std::string& text) { target = number(flag, text, range); }, help)
      ->default_str(formatShortest(target));
}

// Leaves the target empty when the option is not given, so the command can tell "not given" from a
// number; there is no default to show in help.
CLI::Option* addNumber(CLI::App& cmd, const std::string& name, std::optional<double>& target, const std::string& help,
                       NumberRange range) {
  auto flag = longName(name);
  return cmd.add_option_function<std::string>(
      name, [&target, flag, range](const std::string& text) { target = number(flag, text, range); }, help);
}

CLI::Option* addWhole(CLI::App& cmd, const std::string& name, long& target, const std::string& help,
                      NumberRange range) {
  auto flag = longName(name);
  return cmd.add_option_function<std::string>(
      name, [&target, flag, range](const std::string& text) { target = whole(flag, text, range); }, help);
}

CLI::Option* addWhole(CLI::App& cmd, const std::string& name, std::optional<long>& target, const std::string& help,
                      NumberRange range) {
  auto flag = longName(name);
  return cmd.add_option_function<std::string>(
      name, [&target, flag, range](const std::string& text) { target = whole(flag, text, range); }, help);
}

CLI::Option* addChoice(CLI::App& cmd, const std::string& name, std::string& target, const std::string& help,
                       const std::vector<std::string>& choices) {
  // The match is exact, including case, so the target only receives a text from the list.
  return cmd.add_option(name, target, help)->check(CLI::IsMember(choices))->capture_default_str();
}

CLI::Option* addColor(CLI::App& cmd, const std::string& name, RgbColor& target, const std::string& help) {
  auto flag = longName(name);
  return cmd
      .add_option_function<std::string>(
          name,
          [&target, flag](const std::string& text) {
            auto parts = splitCommas(text);
            double c[3];
            bool ok = parts.size() == 3;
            for (std::size_t i = 0; ok && i < 3; ++i) {
              auto v = optionNumber(parts[i]);
              // The loop ends at the first part that fails, so c is completely filled whenever ok
              // is still true after it. 255 passes; 256, -1 and 1.5 do not.
              ok = v && *v >= 0 && *v <= 255 && *v == std::floor(*v);
              if (ok) c[i] = *v;
            }
            if (!ok) refuse(flag + " must be R,G,B with whole numbers 0 to 255, not '" + text + "'");
            target = {static_cast<int>(c[0]), static_cast<int>(c[1]), static_cast<int>(c[2])};
          },
          help)
      ->default_str(std::to_string(target.red) + "," + std::to_string(target.green) + "," +
                    std::to_string(target.blue));
}

CLI::Option* addOutputGrid(CLI::App& cmd, OutputGrid& target) {
  return cmd
      .add_option_function<std::string>(
          "-o,--output,--out",
          [&target](const std::string& text) {
            // Whatever either call throws becomes a validation error, so a bad name or folder is
            // reported like any other bad option value.
            try {
              target = parseOutputGrid(text);
              requireOutputFolder(target);
            } catch (const std::exception& e) {
              refuse(e.what());
            }
          },
          "Output grid FOLDER/NAME, saved as FOLDER/NAME.tif with its style FOLDER/NAME.qml where the command "
          "styles it; a trailing .tif is dropped; FOLDER must exist")
      ->required();
}

CLI::Option* addCellSize(CLI::App& cmd, std::optional<double>& target, bool finestInput) {
  auto* option = cmd.add_option_function<std::string>(
      "--cellsize",
      [&target, finestInput](const std::string& text) {
        // Without finestInput the word has no special meaning and falls through to the number
        // check, which refuses it.
        if (finestInput && text == "min") {
          target.reset();
          return;
        }
        auto v = optionNumber(text);
        // Written as "not above 0" so that zero is refused along with negative numbers.
        if (!v || !(*v > 0))
          refuse("--cellsize: the cell size must be a positive number" + std::string(finestInput ? " or 'min'" : "") +
                 ", not '" + text + "'");
        target = *v;
      },
      finestInput ? "Cell size of the result: a positive number, or 'min' for the finest input"
                  : "Cell size, a positive number in the points' map units");
  if (finestInput) option->default_str("min");
  return option;
}

CLI::Option* addExtent(CLI::App& cmd, ExtentChoice& target, const std::string& datasets, bool sharedByInputs,
                       const std::string& defaultHelp) {
  const std::string forms = "xmin,ymin,xmax,ymax, " + datasets + (sharedByInputs ? " or 'min'" : "");
  auto* option = cmd.add_option_function<std::string>(
      "--extent",
      [&target, forms, sharedByInputs](const std::string& text) {
        if (sharedByInputs && text == "min") {
          target = {};
          return;
        }
        auto parts = splitCommas(text);
        if (parts.size() == 4) {
          double v[4];
          bool numbers = true;
          for (std::size_t i = 0; numbers && i < 4; ++i) {
            auto n = optionNumber(parts[i]);
            numbers = n.has_value();
            if (numbers) v[i] = *n;
          }
          if (numbers) {
            // Only four parts that are all numbers count as an extent; four parts with a word
            // among them go on to be judged as a dataset name.
            target = {ExtentChoice::Kind::Values, {v[0], v[1], v[2], v[3]}, {}};
            return;
          }
        }
        // A list of numbers that is not four of them is a mistyped extent, not a dataset.
        bool allNumbers = parts.size() > 1;
        // "10,20,30" is refused here, while "a,b" or a lone "5" is taken as a dataset name.
        // Whether such a dataset exists is not looked at here.
        for (const auto& p : parts) allNumbers = allNumbers && optionNumber(p).has_value();
        // An empty text has no parts, so allNumbers is false for it and it needs its own test.
        if (allNumbers || text.empty()) refuse("--extent must be " + forms + ", not '" + text + "'");
        target = {ExtentChoice::Kind::Dataset, {}, text};
      },
      "Extent of the result: " + forms + " (" + defaultHelp + ")");
  if (sharedByInputs) option->default_str("min");
  return option;
}

CLI::Option* addJson(CLI::App& cmd, bool& target, const std::string& help) {
  return cmd.add_flag("--json", target, help);
}

}  // namespace fallowmere::cli
