#include "internal/rozu/pane_writer.h"

#include <gtest/gtest.h>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <random>

namespace rozu {
namespace {

// Lines "0\n", "1\n", ... as one text.
QString numberedLines(int from, int to) {
  QString text;
  for (int i = from; i < to; ++i) {
    text += QString::number(i) + QLatin1Char('\n');
  }
  return text;
}

// The last `lines` lines of text, the unfinished last one included.
QString lastLines(const QString& text, qsizetype lines) {
  qsizetype feedsAfter = 0;
  for (qsizetype at = text.size(); at > 0; --at) {
    if (text[at - 1] == QLatin1Char('\n')) {
      if (feedsAfter == lines - 1) {
        return text.mid(at);
      }
      ++feedsAfter;
    }
  }
  return text;
}

TEST(PaneWriterTest, ShowsTheTextAsAppendedWithCarriageReturnsAsTheirSymbol) {
  QPlainTextEdit pane;
  PaneWriter writer(&pane, 1000);
  // Lines long enough to fill several blocks, a carriage return of each
  // kind, and pieces that end mid-line.
  const QString line = QString(150, QLatin1Char('x')) + QLatin1Char('\n');
  QString all;
  for (const QString& piece :
       {QStringLiteral("first\r\nsecond\rthird"), QStringLiteral(" continued\n"), line, line,
        line + line + line + line + line + line + line + line, QStringLiteral("\n\nlast")}) {
    writer.Append(piece);
    all += piece;
  }
  QString shown = all;
  shown.replace(QLatin1Char('\r'), QChar(0x240D));
  EXPECT_EQ(pane.toPlainText(), shown);
  EXPECT_GT(pane.document()->blockCount(), 1);
  EXPECT_LT(pane.document()->blockCount(), shown.count(QLatin1Char('\n')) + 1);
  // The document counts every line, so the scroll range covers them all.
  EXPECT_EQ(pane.document()->lineCount(), shown.count(QLatin1Char('\n')) + 1);
}

// Appends of every size, from one character to many lines at once: the pane
// always ends with everything appended last, and holds between half of the
// most lines and the most lines, the most recent ones.
TEST(PaneWriterTest, KeepsTheMostRecentLinesBetweenHalfAndAllOfTheMost) {
  constexpr int kMaxLines = 40;
  QPlainTextEdit pane;
  PaneWriter writer(&pane, kMaxLines);
  const QString all = numberedLines(0, 2000);
  std::mt19937 random(7);
  QString appended;
  int switches = 0;
  QTextDocument* shownBefore = pane.document();
  for (qsizetype at = 0; at < all.size();) {
    const qsizetype size = std::min<qsizetype>(all.size() - at, 1 + random() % 300);
    writer.Append(all.mid(at, size));
    appended += all.mid(at, size);
    at += size;

    const QString shown = pane.toPlainText();
    const qsizetype lines = shown.count(QLatin1Char('\n')) + 1;
    ASSERT_LE(lines, kMaxLines);
    const qsizetype linesSoFar = appended.count(QLatin1Char('\n')) + 1;
    ASSERT_GE(lines, std::min<qsizetype>(linesSoFar, kMaxLines / 2));
    ASSERT_EQ(shown, lastLines(appended, lines)) << "after " << at << " characters";
    ASSERT_EQ(pane.document()->lineCount(), lines);
    if (pane.document() != shownBefore) {
      ++switches;
      shownBefore = pane.document();
    }
  }
  EXPECT_GT(switches, 10);
  // The documents switched away from are freed.
  EXPECT_TRUE(QTest::qWaitFor([&] { return pane.findChildren<QTextDocument*>().size() <= 2; }));
}

TEST(PaneWriterTest, AManyLineAppendSwitchesAsOftenAsItNeeds) {
  QPlainTextEdit pane;
  PaneWriter writer(&pane, 10);
  writer.Append(numberedLines(0, 1000));
  EXPECT_EQ(pane.toPlainText(), numberedLines(995, 1000));
  writer.Append(QStringLiteral("tail"));
  EXPECT_TRUE(pane.toPlainText().endsWith(QStringLiteral("999\ntail")));
}

}  // namespace
}  // namespace rozu
