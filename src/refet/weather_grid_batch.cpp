#include "refet/weather_grid_batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <span>

#include "common/parallel.h"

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

}  // namespace

std::size_t gridsAtOnceFor(std::size_t gridBytes, unsigned threads) {
  const std::size_t each = std::max<std::size_t>(1, kGridMakingBytesPerGrid * gridBytes);
  return std::clamp<std::size_t>(kGridMakingBytes / each, 1, std::max(1u, threads));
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

std::optional<Raster> WeatherGridBatch::takeSurface(std::optional<std::size_t> id) {
  if (!id || !fields_[*id].surface) return std::nullopt;
  std::optional<Raster> surface = std::move(fields_[*id].surface);
  fields_[*id].surface.reset();
  return surface;
}

std::optional<GridDiagnostics> WeatherGridBatch::diagnostics(std::optional<std::size_t> id) const {
  if (!id) return std::nullopt;
  return fields_[*id].diagnostics;
}

void WeatherGridBatch::finishLater(std::function<void()> work) {
  finishes_.push_back({std::move(work), {}});
  later([this, i = finishes_.size() - 1] {
    if (!finishes_[i].failure.empty()) report_(finishes_[i].failure);
  });
}

std::size_t WeatherGridBatch::pendingBytes() const {
  std::size_t bytes = 0;
  for (const auto& field : fields_) bytes += field.plan->grid().cellCountTotal() * sizeof(float);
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
      auto results = interpolateFields(*plan, fields, InterpolationRequest::KrigingOrIdw);
      for (std::size_t j = 0; j < ids.size(); ++j) {
        fields_[ids[j]].diagnostics = gridDiagnostics({}, {}, 0, results[j]);
        fields_[ids[j]].surface = std::move(results[j].raster);
      }
    } catch (const std::exception& e) {
      for (std::size_t id : ids) fields_[id].failure = e.what();
    }
  }
}

std::size_t WeatherGridBatch::gridsAtOnce() const {
  std::size_t gridBytes = 0;
  for (const auto& field : fields_)
    gridBytes = std::max(gridBytes, field.plan->grid().cellCountTotal() * sizeof(float));
  return gridsAtOnceFor(gridBytes, workerThreads());
}

void WeatherGridBatch::finish() {
  Timed timed(clock_.now, clock_.savingSeconds);
  // A few grids at a time, each made and saved on every thread, rather than
  // one grid per thread: the grids in the making take the same memory on
  // any number of threads.
  const std::size_t slots = std::min(gridsAtOnce(), finishes_.size());
  std::atomic<std::size_t> next{0};
  parallelFor(0, slots, [&](std::size_t b, std::size_t e) {
    if (b == e) return;
    for (std::size_t i; (i = next.fetch_add(1)) < finishes_.size();) {
      try {
        finishes_[i].work();
      } catch (const std::exception& ex) {
        finishes_[i].failure = ex.what();
      }
    }
  });
}

void WeatherGridBatch::run() {
  interpolate();
  finish();
  // An event may add to the batch no more: the replay is the batch's end.
  for (auto& event : events_) event();
  discard();
}

void WeatherGridBatch::discard() {
  events_.clear();
  fields_.clear();
  finishes_.clear();
}

}  // namespace fallowmere
