// main() of the Qt tests: one QgsApplication (a QApplication that also runs
// the QGIS map) for all of them, with every setting in a temporary folder so
// no test reads or writes the user's.
#include <gtest/gtest.h>
#include <qgsapplication.h>

#include <QSettings>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    QString dir = home.path() + QLatin1Char('/') + QString::fromLatin1(var);
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv(var, dir.toLocal8Bit());
  }
  QSettings::setDefaultFormat(QSettings::IniFormat);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path() + QStringLiteral("/settings"));
  QgsApplication app(argc, argv, true, home.path() + QStringLiteral("/profile"));
  QgsApplication::setPrefixPath(QStringLiteral("/usr"), true);
  QgsApplication::initQgis();
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  QgsApplication::exitQgis();
  return status;
}
