#pragma once

class QWidget;

namespace rozuapp {

// Makes SIGINT, SIGTERM and SIGHUP close the window from the event loop, so
// that the normal shutdown runs: tools stopped, then the database closed.
// Call once, with the event loop about to run.
void CloseWindowOnQuitSignals(QWidget* window);

}  // namespace rozuapp
