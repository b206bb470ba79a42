#pragma once
// The Kc chart on Qt: the model of crop/kc_chart.h painted with QPainter, for
// the Kc-Map Maker's picture and for the PNG charts of the command line.

#include <QImage>
#include <QPainter>
#include <QWidget>

#include "crop/kc_chart.h"

namespace fallowmere {

// Paints the chart over the whole rectangle (its user scale stretched to it).
void paintKcChart(QPainter& painter, const KcChart& chart, const QRect& area);
QImage renderKcChart(const KcChart& chart, QSize size);

// The picture `mPic`: shows one chart; a double-click asks for all curves.
class KcChartView : public QWidget {
  Q_OBJECT
 public:
  explicit KcChartView(QWidget* parent = nullptr);
  void setChart(KcChart chart);
  const KcChart& chart() const { return chart_; }
  QSize sizeHint() const override { return {kKcChartWidth, kKcChartHeight}; }

 signals:
  void doubleClicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  KcChart chart_;
};

}  // namespace fallowmere
