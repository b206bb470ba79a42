// fallowmere_kc_chart: draws the Kc chart of a Kc table to a PNG file with the
// painter the Kc-Map Maker uses, for `fallowmere kc plot -o FILE.png`. It runs
// on Qt's offscreen platform, so it needs no display.

#include <QGuiApplication>
#include <QImage>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "crop/kc_chart.h"
#include "crop/kc_chart_qt.h"
#include "crop/kc_table.h"

namespace {

// Qt's start-up remarks (no runtime folder, fonts) are no failure of the chart.
void quietQt(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

int usage() {
  std::fprintf(stderr, "usage: fallowmere_kc_chart --kc TABLE [--crop NAME] -o FILE.png [--width W] [--height H]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fallowmere;
  std::string kc, output;
  std::optional<std::string> crop;
  int width = kKcChartWidth, height = kKcChartHeight;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--kc") {
      kc = v;
    } else if (a == "--crop") {
      crop = v;
    } else if (a == "-o") {
      output = v;
    } else if (a == "--width") {
      width = std::atoi(v.c_str());
    } else if (a == "--height") {
      height = std::atoi(v.c_str());
    } else {
      return usage();
    }
  }
  if (kc.empty() || output.empty() || width < 1 || height < 1) return usage();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qInstallMessageHandler(quietQt);
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);
  try {
    KcChart chart = kcChartFor(readKcTable(kc), crop);
    QImage image = renderKcChart(chart, QSize(width, height));
    // Written whole or not at all: a temporary file beside it, then a rename.
    std::string part = output + ".part.png";
    if (!image.save(QString::fromStdString(part), "PNG")) {
      std::filesystem::remove(part);
      std::fprintf(stderr, "Cannot write the chart %s\n", output.c_str());
      return 1;
    }
    std::filesystem::rename(part, output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
