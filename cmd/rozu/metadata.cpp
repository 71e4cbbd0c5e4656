/*
 * Keeps one AppMetadata record for the program: a static initializer fills it before main,
 * RegisteredMetadata reads it, and ApplyMetadata passes its name, version and identifier to the
 * application.
 */
#include "cmd/rozu/metadata.h"

#include <QApplication>

namespace rozuapp {

namespace {

// A function-local static is built on first call, so the record exists when the initializer below
// fills it, whatever order other statics run in.
AppMetadata& registry() {
  static AppMetadata metadata;
  return metadata;
}

bool registerMetadata() {
  AppMetadata& metadata = registry();
  metadata.ID = QStringLiteral("ai.quillmere.rozu");
  metadata.Name = QStringLiteral("Quillmere-Rozu");
  metadata.Version = QStringLiteral("1.0.3");
  metadata.Build = 1;
  metadata.Icon = QStringLiteral(":/Icon.png");
  metadata.Release = true;
  return true;
}

// Runs during program initialisation, before main.
const bool registered = registerMetadata();

}  // namespace

const AppMetadata& RegisteredMetadata() {
  return registry();
}

void ApplyMetadata(QApplication& app) {
  const AppMetadata& metadata = RegisteredMetadata();
  app.setApplicationName(metadata.Name);
  app.setApplicationVersion(metadata.Version);
  app.setOrganizationDomain(QStringLiteral("quillmere.ai"));
  QGuiApplication::setDesktopFileName(metadata.ID);
}

}  // namespace rozuapp
