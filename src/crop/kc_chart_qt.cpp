/*
 * Draws one chart model through a single routine that serves both the on-screen widget and the
 * off-screen image. The model stays in its user scale, and the pixel mapping is worked out afresh
 * from the target rectangle at each paint. The widget holds its own chart, and replacing that
 * chart schedules a full repaint.
 */
#include "crop/kc_chart_qt.h"

#include <QMouseEvent>

namespace fallowmere {

namespace {

QColor qcolor(RgbColor c) {
  return QColor(c.red, c.green, c.blue);
}

}  // namespace

void paintKcChart(QPainter& painter, const KcChart& chart, const QRect& area) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  painter.fillRect(area, qcolor(chart.background));
  const double sx = area.width() / (chart.right - chart.left);
  const double sy = area.height() / (chart.top - chart.bottom);
  // Measured down from the top, since pixel y grows downwards while Kc grows upwards. In a 640 by
  // 360 area at the origin, sy is 360 / 3 = 120, so Kc 1 lands at y = (2.5 - 1) * 120 = 180.
  auto at = [&](ChartPoint p) {
    return QPointF(area.left() + (p.x - chart.left) * sx, area.top() + (chart.top - p.y) * sy);
  };
  for (const ChartLine& l : chart.lines) {
    QPen pen(qcolor(l.color));
    pen.setWidthF(l.width);
    pen.setCapStyle(Qt::RoundCap);
    if (l.dotted) {
      pen.setStyle(Qt::DotLine);
      // Round caps would lengthen each dot into the gaps.
      pen.setCapStyle(Qt::FlatCap);
    }
    painter.setPen(pen);
    painter.drawLine(at(l.from), at(l.to));
  }
  QFont font = painter.font();
  font.setPixelSize(12);
  painter.setFont(font);
  for (const ChartText& t : chart.texts) {
    painter.setPen(qcolor(t.color));
    QPointF p = at(t.at);
    painter.drawText(QRectF(p, QSizeF(200, 40)), Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(t.text));
  }
  painter.restore();
}

QImage renderKcChart(const KcChart& chart, QSize size) {
  // The pixels start uninitialised; the background fill over the full rectangle sets them.
  QImage image(size, QImage::Format_RGB32);
  QPainter painter(&image);
  paintKcChart(painter, chart, QRect(QPoint(0, 0), size));
  painter.end();
  return image;
}

KcChartView::KcChartView(QWidget* parent) : QWidget(parent) {
  DrawKcAxes(chart_);
  setMinimumSize(400, 220);
}

void KcChartView::setChart(KcChart chart) {
  chart_ = std::move(chart);
  update();
}

void KcChartView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  paintKcChart(painter, chart_, rect());
}

void KcChartView::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  emit doubleClicked();
}

}  // namespace fallowmere
