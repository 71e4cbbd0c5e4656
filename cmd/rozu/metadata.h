#pragma once

#include <QMap>
#include <QString>

class QApplication;

namespace rozuapp {

// What the program tells the toolkit and the desktop about itself.
struct AppMetadata {
  QString ID;
  QString Name;
  QString Version;
  int Build = 0;
  QString Icon;  // resource path of the application icon
  bool Release = false;
  QMap<QString, QString> Custom;
};

// The record registered at program initialisation, before main runs.
const AppMetadata& RegisteredMetadata();

// Creates nothing; hands the registered record to the application object:
// its identifier (also the desktop file name), name and version.
void ApplyMetadata(QApplication& app);

}  // namespace rozuapp
