#include "refet/weather_grid_batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <span>

#include "common/error.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "gis/grid_blocks.h"

namespace fallowmere {

namespace {

class Timed {
 public:
  Timed(const std::function<double()>& now, double* total) : now_(now), total_(total), start_(total ? now() : 0) {}
  ~Timed() {
    if (total_ != nullptr) *total_ += now_() - start_;
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  const std::function<double()>& now_;
  double* total_;
  double start_;
};

// The strip of a field's surface interpolated last, which the algebra of a
// grid made from it reads when it asks for that very window.
struct SurfaceStrip {
  GridWindow window;
  std::shared_ptr<const Raster> cells;
};

// A grid of the batch in the making.
struct Job {
  std::size_t making = 0;  // its entry among the batch's makings
  const FieldInterpolation* interpolation = nullptr;
  std::size_t field = 0;  // in the interpolation
  GridSpec grid;          // the grid made
  std::optional<MapAlgebra> algebra;
  std::optional<MapExpression> expression;
  std::shared_ptr<SurfaceStrip> strip;
  std::unique_ptr<GridWriter> writer;
  bool onSurfaceGrid = true;  // on the plan's grid: made from the strips interpolated for every field at once
  bool failed = false;
};

// The surface's cells of any window: the strip interpolated for every field
// when it is the one asked for, else interpolated for this field alone.
MapAlgebra::WindowCells surfaceCells(std::shared_ptr<SurfaceStrip> strip, const FieldInterpolation* interpolation,
                                     std::size_t field) {
  return [strip = std::move(strip), interpolation, field](const GridWindow& w) -> std::shared_ptr<const Raster> {
    if (strip->cells && strip->window == w) return strip->cells;
    auto cells = std::make_shared<Raster>();
    cells->grid = windowGrid(interpolation->plan().grid(), w);
    cells->noData = kNoData;
    cells->cells.resize(w.cellCount());
    std::vector<float*> outs(interpolation->fieldCount(), nullptr);
    outs[field] = cells->cells.data();
    interpolation->fill(w, outs);
    return cells;
  };
}

}  // namespace

namespace {

// The grids' writers, open together. Each is counted with a tile column,
// though only the few written at once hold one: the margin covers what the
// interpolation's strips take besides their cells.
std::uint64_t writersMemory(const GridSpec& grid, std::size_t writers) {
  return saturatingProduct(writers, GridWriter::memoryFor(grid));
}

}  // namespace

WeatherStripMemory weatherStripMemory(const GridSpec& grid, std::size_t fields, std::size_t grids,
                                      std::size_t evaluatedAtOnce, std::uint64_t heldBytes) {
  WeatherStripMemory m;
  m.bytesPerCell = saturatingSum(saturatingProduct(fields, sizeof(float)),
                                 saturatingProduct(evaluatedAtOnce, kGridStripBytesPerCell));
  m.fixedBytes =
      saturatingSum(saturatingSum(writersMemory(grid, grids), gdalCacheBytesFor(grid, 96)), heldBytes);
  return m;
}

std::size_t weatherGridsAtOnce(std::size_t grids) {
  return std::clamp<std::size_t>(std::min<std::size_t>(grids, workerThreads()), 1, 4);
}

WeatherGridBatch::WeatherGridBatch(std::function<void(const std::string&)> report, Clock clock)
    : report_(std::move(report)), clock_(std::move(clock)) {}

void WeatherGridBatch::later(std::function<void()> event) {
  events_.push_back(std::move(event));
}

void WeatherGridBatch::reportLater(const std::string& text) {
  later([this, text] { report_(text); });
}

std::size_t WeatherGridBatch::addField(std::shared_ptr<const InterpolationPlan> plan,
                                       std::vector<InterpolationPoint> points) {
  Field field;
  field.plan = std::move(plan);
  field.points = std::move(points);
  fields_.push_back(std::move(field));
  return fields_.size() - 1;
}

void WeatherGridBatch::reportInterpolation(std::optional<std::size_t> id) {
  if (id)
    later([this, i = *id] {
      if (!fields_[i].failure.empty()) report_(fields_[i].failure);
    });
}

std::optional<GridDiagnostics> WeatherGridBatch::diagnostics(std::optional<std::size_t> id) const {
  if (!id) return std::nullopt;
  return fields_[*id].diagnostics;
}

void WeatherGridBatch::makeGridLater(std::optional<std::size_t> id, WeatherGridMaking making) {
  makings_.push_back({id, std::move(making), {}});
  later([this, i = makings_.size() - 1] {
    if (!makings_[i].failure.empty()) report_(makings_[i].failure);
  });
}

std::uint64_t WeatherGridBatch::pendingBytes() const {
  auto narrowest = [](const GridSpec& g) {
    return static_cast<std::uint64_t>(kGridTileSize) * static_cast<std::uint64_t>(std::max(1L, g.rows));
  };
  std::uint64_t bytes = 0;
  for (const auto& field : fields_) bytes += narrowest(field.plan->grid()) * sizeof(float);
  for (const auto& m : makings_)
    if (m.id) {
      const GridSpec& g = fields_[*m.id].plan->grid();
      bytes += writersMemory(g, 1) + narrowest(g) * kGridStripBytesPerCell;
    }
  return bytes;
}

void WeatherGridBatch::interpolate() {
  Timed timed(clock_.now, clock_.pointSeconds);
  std::vector<const InterpolationPlan*> plans;
  for (const auto& field : fields_)
    if (std::find(plans.begin(), plans.end(), field.plan.get()) == plans.end()) plans.push_back(field.plan.get());
  for (const InterpolationPlan* plan : plans) {
    std::vector<std::size_t> ids;
    std::vector<std::span<const InterpolationPoint>> fields;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].plan.get() == plan) {
        ids.push_back(i);
        fields.emplace_back(fields_[i].points);
      }
    try {
      auto interpolation =
          std::make_shared<const FieldInterpolation>(*plan, fields, InterpolationRequest::KrigingOrIdw);
      for (std::size_t j = 0; j < ids.size(); ++j) {
        Field& field = fields_[ids[j]];
        field.interpolation = interpolation;
        field.index = j;
        field.diagnostics = gridDiagnostics({}, {}, 0, interpolation->outcome(j));
      }
    } catch (const std::exception& e) {
      for (std::size_t id : ids) fields_[id].failure = e.what();
    }
  }
}

void WeatherGridBatch::makeGrids() {
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < makings_.size(); ++i) {
    Making& m = makings_[i];
    try {
      if (!m.id || !fields_[*m.id].interpolation) throw Error(m.making.noSurface);
      const Field& field = fields_[*m.id];
      Job job;
      job.making = i;
      job.interpolation = field.interpolation.get();
      job.field = field.index;
      job.grid = field.plan->grid();
      if (!m.making.expression.empty()) {
        job.algebra.emplace(m.making.algebra ? m.making.algebra() : MapAlgebra());
        job.expression = MapExpression::parse(m.making.expression);
        job.strip = std::make_shared<SurfaceStrip>();
        job.algebra->bindSurface(m.making.surfaceName, field.plan->grid(),
                                 surfaceCells(job.strip, job.interpolation, job.field));
        job.grid = job.algebra->outputGrid(*job.expression);
        job.onSurfaceGrid = job.grid.sameGeometry(field.plan->grid());
      }
      jobs.push_back(std::move(job));
    } catch (const std::exception& e) {
      m.failure = e.what();
    }
  }
  auto fail = [&](Job& job, const std::exception& e) {
    makings_[job.making].failure = e.what();
    job.failed = true;
    job.writer.reset();  // the partial file goes, an older grid of the name stays
  };
  auto open = [&](Job& job) {
    try {
      const WeatherGridMaking& m = makings_[job.making].making;
      job.writer = std::make_unique<GridWriter>(job.grid, m.folder, m.name);
    } catch (const std::exception& e) {
      fail(job, e);
    }
  };
  auto finish = [&](Job& job) {
    if (!job.writer) return;
    try {
      job.writer->finish();
      job.writer.reset();
    } catch (const std::exception& e) {
      fail(job, e);
    }
    if (job.strip) job.strip->cells.reset();
  };
  auto stripWidth = [&](const GridSpec& grid, const WeatherStripMemory& m) {
    long width = stripColumnsFor(grid, m.bytesPerCell, m.fixedBytes,
                                 std::min(memoryBudget(), saturatingSum(m.fixedBytes, kWeatherStripBytes)));
    if (stripColumns_ > 0) width = std::min(width, stripColumns_);
    return width;
  };

  // The grids on their fields' plan grid, plan by plan: each strip of every
  // field needed is interpolated at once, then each grid's strip is made and
  // written.
  std::vector<const FieldInterpolation*> interpolations;
  for (const Job& job : jobs)
    if (job.onSurfaceGrid &&
        std::find(interpolations.begin(), interpolations.end(), job.interpolation) == interpolations.end())
      interpolations.push_back(job.interpolation);
  for (const FieldInterpolation* interpolation : interpolations) {
    const GridSpec& g = interpolation->plan().grid();
    std::vector<Job*> group;
    std::vector<std::shared_ptr<Raster>> surfaces(interpolation->fieldCount());
    std::size_t needed = 0, evaluated = 0;
    for (Job& job : jobs)
      if (job.onSurfaceGrid && job.interpolation == interpolation) {
        group.push_back(&job);
        if (!surfaces[job.field]) {
          surfaces[job.field] = std::make_shared<Raster>();
          ++needed;
        }
        if (job.expression) ++evaluated;
      }
    const std::size_t atOnce = weatherGridsAtOnce(group.size());
    long width = 0;
    try {
      width = stripWidth(g, weatherStripMemory(g, needed, group.size(), std::min(evaluated, atOnce),
                                               interpolation->plan().bytes() + interpolation->bytes()));
    } catch (const std::exception& e) {
      for (Job* job : group) fail(*job, e);
      continue;
    }
    // One strip, the whole grid: each grid is opened, written and finished
    // in one go, so only the few made at once hold a writer.
    const bool whole = width >= g.cols;
    if (!whole)
      for (Job* job : group) open(*job);
    std::vector<Raster> made(atOnce);
    std::vector<float*> outs(interpolation->fieldCount(), nullptr);
    // A few grids at once, each slot taking the next: every grid's work is
    // its own (its writer, its algebra, its cells), the strips only read.
    auto eachJob = [&](const std::function<void(Job&, Raster&)>& work) {
      std::atomic<std::size_t> next{0};
      parallelFor(0, atOnce, [&](std::size_t b, std::size_t e) {
        for (std::size_t slot = b; slot < e; ++slot)
          for (std::size_t i; (i = next.fetch_add(1)) < group.size();)
            if (!group[i]->failed) work(*group[i], made[slot]);
      });
    };
    for (const GridWindow& w : columnStrips(g, width)) {
      if (std::all_of(group.begin(), group.end(), [](const Job* job) { return job->failed; })) break;
      {
        Timed timed(clock_.now, clock_.pointSeconds);
        for (std::size_t f = 0; f < surfaces.size(); ++f) {
          outs[f] = nullptr;
          if (!surfaces[f]) continue;
          Raster& s = *surfaces[f];
          s.grid = windowGrid(g, w);
          s.noData = kNoData;
          s.cells.resize(w.cellCount());
          outs[f] = s.cells.data();
        }
        interpolation->fill(w, outs);
      }
      Timed timed(clock_.now, clock_.savingSeconds);
      for (Job* job : group)
        if (job->strip) {
          job->strip->window = w;
          job->strip->cells = surfaces[job->field];
        }
      eachJob([&](Job& job, Raster& cells) {
        if (whole) {
          open(job);
          if (job.failed) return;
        }
        try {
          if (!job.expression) {
            job.writer->write(w, surfaces[job.field]->cells, kNoData);
          } else {
            job.algebra->evaluate(*job.expression, w, cells);
            job.writer->write(w, cells.cells, cells.noData);
          }
        } catch (const std::exception& e) {
          fail(job, e);
        }
        if (whole) finish(job);
      });
    }
    Timed timed(clock_.now, clock_.savingSeconds);
    eachJob([&](Job& job, Raster&) { finish(job); });
    for (Job* job : group)
      if (job->strip) job->strip->cells.reset();
  }

  // A grid the algebra puts on another grid than its surface's (no extent
  // set, the DEM narrower than the stations): its own strips, the surface's
  // cells interpolated for the windows they ask for.
  for (Job& job : jobs) {
    if (job.onSurfaceGrid) continue;
    try {
      const long width = stripWidth(job.grid, weatherStripMemory(job.grid, 1, 1, 1, job.interpolation->bytes()));
      open(job);
      Raster made;
      for (const GridWindow& w : columnStrips(job.grid, width)) {
        if (!job.writer) break;
        Timed timed(clock_.now, clock_.savingSeconds);
        job.algebra->evaluate(*job.expression, w, made);
        job.writer->write(w, made.cells, made.noData);
      }
      Timed timed(clock_.now, clock_.savingSeconds);
      finish(job);
    } catch (const std::exception& e) {
      fail(job, e);
    }
  }
}

void WeatherGridBatch::run() {
  interpolate();
  makeGrids();
  // An event may add to the batch no more: the replay is the batch's end.
  for (auto& event : events_) event();
  discard();
}

void WeatherGridBatch::discard() {
  events_.clear();
  fields_.clear();
  makings_.clear();
}

}  // namespace fallowmere
