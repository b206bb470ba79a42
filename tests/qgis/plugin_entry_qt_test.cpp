// What QGIS's Plugin Manager reads of the plugin library: its entry points,
// with the description and version of this build and an icon that exists.
#include <gtest/gtest.h>

#include <QFile>
#include <QLibrary>
#include <QString>

#ifdef FALLOWMERE_PLUGIN_FILE
namespace {

TEST(QgisPluginEntryPoints, NameDescriptionVersionAndIconFromTheBuild) {
  QLibrary plugin(QStringLiteral(FALLOWMERE_PLUGIN_FILE));
  ASSERT_TRUE(plugin.load()) << plugin.errorString().toStdString();
  using Text = const QString* (*)();
  auto text = [&](const char* entry) -> QString {
    auto fn = reinterpret_cast<Text>(plugin.resolve(entry));
    return fn != nullptr && fn() != nullptr ? *fn() : QStringLiteral("<missing>");
  };
  EXPECT_EQ(text("name"), "Fallowmere");
  EXPECT_EQ(text("version"), FALLOWMERE_VERSION);
  EXPECT_EQ(text("description"), FALLOWMERE_DESCRIPTION);
  EXPECT_EQ(text("category"), "Plugins");
  QString icon = text("icon");
  EXPECT_TRUE(icon.endsWith(".svg") && QFile::exists(icon)) << icon.toStdString();
  auto type = reinterpret_cast<int (*)()>(plugin.resolve("type"));
  ASSERT_NE(type, nullptr);  // QGIS 3.22 crashes on a plugin without it
  EXPECT_EQ(type(), 1);      // QgisPlugin::UI
}

}  // namespace
#endif
