#pragma once
// Map algebra: rasters bound to bracketed names and expression texts over
// them, as the stages quote them ("[AllCell] * [PosiOne] / [EF]",
// " ( [TmpRS] + 1.00 ) / 100.00", "[AllCell] >= 0", ...).
//
// Grammar: numbers (digits, a decimal point, an exponent; a sign is a unary
// operator), bracketed names, + - * /, unary + and -, parentheses and >=
// (1 where true, 0 where false), with the usual precedence: unary, then
// * and /, then + and -, then >=. Names match without regard to case.
//
// Each cell is computed in double and stored as float. NoData in any operand
// gives NoData, so does a division by zero and a result a float cannot hold.
// An expression is parsed once and compiled to a short program evaluated
// over blocks of cells on every worker thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gis/grid.h"
#include "gis/grid_blocks.h"

namespace fallowmere {

// Cell size and extent of map algebra results.
struct AnalysisEnvironment {
  enum class CellSizeRule { Value, MinimumOfInputs };
  enum class ExtentRule { Value, IntersectionOfInputs };

  CellSizeRule cellSizeRule = CellSizeRule::MinimumOfInputs;
  double cellSize = 0;
  ExtentRule extentRule = ExtentRule::IntersectionOfInputs;
  Extent extent;

  void setCellSize(double value);  // InputError unless positive and finite
  void setCellSizeMinimumOfInputs() { cellSizeRule = CellSizeRule::MinimumOfInputs; }
  void setExtent(const Extent& value);  // InputError when empty or inverted
  // The extent of a raster dataset (any format the raster workspace reads).
  void setExtentFromDataset(const std::string& path);
  void setExtentIntersectionOfInputs() { extentRule = ExtentRule::IntersectionOfInputs; }
};

// A parsed and compiled expression; cheap to copy.
class MapExpression {
 public:
  // Throws InputError naming the expression and the position of the fault.
  static MapExpression parse(std::string_view text);

  const std::string& text() const;
  // The bracketed names in order of first use, as written (trimmed).
  const std::vector<std::string>& names() const;

  struct Program;
  const Program& program() const { return *program_; }

 private:
  std::shared_ptr<const Program> program_;
};

// Bytes a map algebra evaluation onto `result` holds at once: every input as
// read and as brought onto the result's grid, the result, and a copy when it
// is saved.
std::uint64_t mapAlgebraMemory(const GridSpec& result, std::span<const GridSpec> inputs);

// For tests: true makes every evaluation use the two-lane kernels even where
// the processor has the four-lane ones (the results are the same).
void useNarrowMapAlgebraKernels(bool narrow);

class MapAlgebra {
 public:
  explicit MapAlgebra(AnalysisEnvironment environment = {}) : environment_(environment) {}

  AnalysisEnvironment& environment() { return environment_; }
  const AnalysisEnvironment& environment() const { return environment_; }

  // Binds a raster to a name (replacing an earlier binding of the name).
  void bind(const std::string& name, Raster raster);
  void bind(const std::string& name, std::shared_ptr<const Raster> raster);
  // Binds the raster dataset at path (with or without its extension). Only
  // its header is read here, so outputGrid can size a job before any cell is
  // read; the cells are read by the first evaluate that uses the name.
  void bindDataset(const std::string& name, const std::string& path);
  bool isBound(const std::string& name) const;

  // The grid a result takes: the environment's cell size and extent, or
  // those of the expression's inputs. Throws InputError for an unbound name,
  // inputs that do not overlap, or a grid without cells.
  GridSpec outputGrid(const MapExpression& expression) const;

  // Evaluates over the output grid; inputs on another grid are read onto it
  // by nearest cell centre, block by block, never as a whole-grid copy. The result's NoData value is kNoData.
  Raster evaluate(const MapExpression& expression) const;
  Raster evaluate(std::string_view text) const { return evaluate(MapExpression::parse(text)); }
  // The same into `out`, whose cell buffer is reused when it already holds
  // as many cells as the output grid (no allocation, no fill): for
  // evaluations repeated over months or grids. `out` must not be a raster
  // bound to this algebra.
  void evaluate(const MapExpression& expression, Raster& out) const;
  // The window of the output grid only, into `out` (its grid is
  // windowGrid(outputGrid, window); its buffer reused as above). Inputs bound
  // to datasets read only the source window the cells need, and keep
  // nothing; the cells are those of the whole-grid evaluation, bit for bit.
  // InputError when the window is not inside the output grid.
  void evaluate(const MapExpression& expression, const GridWindow& window, Raster& out) const;

 private:
  struct Binding {
    std::string name;
    mutable std::shared_ptr<const Raster> raster;  // read on first use when bound to a dataset
    std::string path;                              // the dataset, when bound to one
    GridSpec grid;
  };
  const Binding& lookup(const MapExpression& expression, const std::string& name) const;
  void bindEntry(Binding binding);

  AnalysisEnvironment environment_;
  std::vector<Binding> bindings_;
};

}  // namespace fallowmere
