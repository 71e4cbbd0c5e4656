#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>
#include <vector>

class QPlainTextEdit;
class QTextDocument;

namespace rozu {

// Appends text at the end of a read-only plain-text pane, at a cost that
// depends on what is appended and not on what the pane holds, and keeps the
// most recent lines: from half of maxLines up to maxLines of them.
//
// Two costs of the document behind the pane shape how. Every block (a
// paragraph of its own) costs microseconds to insert, so the lines are
// gathered into blocks of about kBlockChars characters, joined inside a block
// by the line separator (U+2028), which the pane shows as a line break and
// hands back as a line feed. And a document that drops text now and then
// compacts its whole storage, which holds up the window for as long as it
// takes to copy all the pane holds; so no text is ever dropped from a
// document. Instead, once the pane holds half of maxLines, the text goes into
// a second document as well; when the first would exceed maxLines, the pane
// shows the second, which holds the most recent half, and the first is freed.
//
// Carriage returns show as their symbol (U+240D): the document would take
// one for a line break, and drop the one before a line feed.
class PaneWriter {
 public:
  static constexpr qsizetype kBlockChars = 1024;

  // Takes over the pane's document, which must hold fewer than maxLines / 2
  // lines, and turns its undo history off. The first one made also has the C
  // library keep the process's large buffers in mappings of their own, which
  // the documents' text needs to grow without being copied.
  PaneWriter(QPlainTextEdit* pane, qint64 maxLines);
  PaneWriter(const PaneWriter&) = delete;
  PaneWriter& operator=(const PaneWriter&) = delete;

  void Append(const QString& text);

 private:
  struct Document {
    QTextDocument* document = nullptr;
    // Characters in the last block, which a line feed ends once it holds
    // kBlockChars of them.
    qsizetype lastBlockChars = 0;
    // The lines of each block, for the pane's scroll range: the document
    // would count one per block until it lays a block out.
    std::vector<int> blockLines;
  };

  static void appendTo(Document& target, QStringView text);
  void startNext();
  void showNext();

  QPlainTextEdit* pane_;
  const qint64 maxLines_;
  const qint64 half_;
  // Line feeds appended since the start, and the line (counted in line
  // feeds before it) that the shown document begins with.
  qint64 lineFeeds_ = 0;
  qint64 shownFirstLine_ = 0;
  Document shown_;
  // Begins half of maxLines after the shown document.
  Document next_;
};

}  // namespace rozu
