#pragma once
// Small helpers the dialogs share: UTF-8 text into Qt, and widgets made with
// the object names the system's documents give their controls (txtDEM,
// cmdDone, ...), by which tests and hosts find them.

#include <QString>
#include <QWidget>
#include <string_view>

namespace fallowmere {

inline QString q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

template <typename W>
W* named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

}  // namespace fallowmere
