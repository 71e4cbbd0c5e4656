/*
 * Checks the widget tree that RozuUI builds, through the WorkstationTest fixture's window, ui,
 * pane and entry. describe flattens a layout into strings so that whole rows and columns can be
 * compared in one expectation. The tests cover the order of the toolbar and tool panel, the
 * splitter's share, the pane's and entry's starting state, the About dialog and Settings button,
 * and the Tab chain. RozuUITestPeer reads the private map of tool buttons.
 */
#include "internal/rozu/rozu_ui.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTest>

#include "internal/rozu/workstation_fixture.h"
#include "tests/support/test_support.h"

namespace rozu {
namespace {

// What a layout shows, item by item: a widget's text, "<separator>",
// "<stretch>" for an expanding spacer.
QStringList describe(QLayout* layout) {
  QStringList items;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    // Spacers are checked first: they have no widget, so each cast below would fail on them.
    if (item->spacerItem() != nullptr) {
      items << QStringLiteral("<stretch>");
    } else if (auto* b = qobject_cast<QPushButton*>(item->widget())) {
      items << QStringLiteral("button:") + b->text();
    } else if (auto* l = qobject_cast<QLabel*>(item->widget())) {
      items << QStringLiteral("label:") + l->text();
    } else if (qobject_cast<QFrame*>(item->widget()) != nullptr) {
      items << QStringLiteral("<separator>");
    } else {
      items << QStringLiteral("<other>");
    }
  }
  return items;
}

class RozuUITest : public WorkstationTest {
 protected:
  template <class T>
  T* find(const char* name) {
    T* widget = window.findChild<T*>(QString::fromLatin1(name));
    // EXPECT rather than ASSERT, so a missing widget is reported by name and the test goes on.
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
};

TEST_F(RozuUITest, ToolbarAndToolPanelShowTheirControlsInOrder) {
  EXPECT_EQ(describe(find<QWidget>("toolbar")->layout()),
            (QStringList{"button:New Session", "button:Stop Tool", "<stretch>", "label:v1.0.1",
                         "button:Settings", "button:About"}));
  EXPECT_EQ(
      describe(find<QWidget>("toolPanel")->layout()),
      (QStringList{"label:Select Programming Tool", "<separator>", "label:", "button:OpenAI Codex",
                   "label:OpenAI's code generation model", "label:", "button:Google Gemini",
                   "label:Google's AI programming assistant", "label:", "button:Anthropic Claude",
                   "label:Anthropic's intelligent coding assistant", "label:", "<separator>",
                   "label:Status: No tool running", "<stretch>"}));
  EXPECT_TRUE(find<QLabel>("toolHeading")->font().bold());

  // The peer reaches the private map from type to button that buildToolPanel fills.
  const auto& buttons = RozuUITestPeer::toolButtons(*ui);
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons.at("codex")->text(), "OpenAI Codex");
  EXPECT_EQ(buttons.at("gemini")->text(), "Google Gemini");
  EXPECT_EQ(buttons.at("claude")->text(), "Anthropic Claude");
}

TEST_F(RozuUITest, SplitGivesTheToolPanelAQuarter) {
  auto* split = find<QSplitter>("mainSplit");
  const QList<int> sizes = split->sizes();
  ASSERT_EQ(sizes.size(), 2);
  // BuildUI asks for sizes 1000 and 3000, a share of 0.25; the splitter scales them to its actual
  // width, hence the 0.02 tolerance.
  const double share = double(sizes[0]) / double(sizes[0] + sizes[1]);
  EXPECT_NEAR(share, 0.25, 0.02) << sizes[0] << " of " << sizes[0] + sizes[1];
  EXPECT_EQ(split->orientation(), Qt::Horizontal);
  EXPECT_EQ(split->widget(0)->objectName(), "toolPanel");
}

TEST_F(RozuUITest, TerminalPaneStartsWithTheWelcomeText) {
  // Comparing UTF-8 bytes checks the bullets exactly as kWelcomeText encodes them.
  const QByteArray text = pane->toPlainText().toUtf8();
  EXPECT_EQ(text.size(), 250);
  EXPECT_EQ(text, QByteArray(kWelcomeText));
  EXPECT_TRUE(pane->isReadOnly());
  EXPECT_EQ(pane->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(pane->accessibleName(), "Terminal Output");
  EXPECT_EQ(pane->minimumSize(), QSize(800, 600));
  // With the text gone, the size hint no longer depends on it, so the pane's own minimum of 800 by
  // 600 must still hold.
  pane->clear();
  EXPECT_EQ(pane->minimumSizeHint().expandedTo(pane->minimumSize()), QSize(800, 600));

  EXPECT_EQ(entry->placeholderText(), "Enter command or code...");
  EXPECT_EQ(entry->accessibleName(), "Command input");
  EXPECT_EQ(entry->text(), "");
  EXPECT_EQ(find<QPushButton>("execute")->text(), "Execute");
  EXPECT_EQ(find<QLabel>("terminalLabel")->text(), "Terminal Output");
}

TEST_F(RozuUITest, AboutShowsTheVersionAndSettingsDoesNothing) {
  const QString before = pane->toPlainText();
  // Settings has no connection, so it should open no dialog and add nothing to the pane.
  find<QPushButton>("settings")->click();
  QApplication::processEvents();
  EXPECT_TRUE(window.findChildren<QMessageBox*>().isEmpty());
  EXPECT_EQ(pane->toPlainText(), before);

  find<QPushButton>("about")->click();
  QMessageBox* box = nullptr;
  // showInformation opens the box without blocking, so the test polls until it exists and is
  // visible.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    auto boxes = window.findChildren<QMessageBox*>();
    box = boxes.isEmpty() ? nullptr : boxes.first();
    return box != nullptr && box->isVisible();
  }));
  EXPECT_EQ(box->windowTitle(), "About");
  EXPECT_EQ(box->text(),
            QString::fromUtf8("Quillmere Rozu v1.0.1\n\nAI Programming Workstation\n\n"
                              "Integrated Tools:\n\u2022 OpenAI Codex CLI\n"
                              "\u2022 Google Gemini Rozu CLI\n\u2022 Anthropic Claude Rozu CLI"));
  // The box has WA_DeleteOnClose, so Ok closes and deletes it.
  box->button(QMessageBox::Ok)->click();
}

TEST_F(RozuUITest, KeyboardReachesEveryControlFromTheCommandEntry) {
  // Tab moves focus only within the active window, so activation must come first.
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  find<QLineEdit>("inputEntry")->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }));
  QStringList order{QApplication::focusWidget()->objectName()};
  // BuildUI chains ten controls; ten presses from the entry pass execute, wrap to newSession and
  // come back to inputEntry.
  for (int i = 0; i < 10; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(
      order.join(',').toStdString(),
      QStringList({"inputEntry", "execute", "newSession", "stopTool", "settings", "about",
                   "tool_codex", "tool_gemini", "tool_claude", "terminalOutput", "inputEntry"})
          .join(',')
          .toStdString());
}

}  // namespace
}  // namespace rozu
