#include "internal/rozu/pane_writer.h"

#include <QAbstractTextDocumentLayout>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace rozu {

namespace {

constexpr QChar kCarriageReturnSymbol(0x240D);
constexpr std::chrono::milliseconds kFreeDelay(100);
// Allocations from this size on get mappings of their own: above what one
// frame's text takes, below what a document's text grows to.
constexpr int kMappedFrom = 4 << 20;
constexpr QChar kLineFeed(u'\n');

// The documents' text grows to tens of megabytes, a little at a time. In a
// mapping of its own such a buffer grows without being copied; but the C
// library, once it has freed a few large buffers, serves the next ones from
// its heap, where growing one copies it whole and holds the window up for
// some 60 ms each time. A fixed threshold keeps large buffers mapped for
// good. It holds for the whole process, which has no other large buffers.
void keepLargeBuffersMapped() {
#if defined(__GLIBC__)
  static const bool kept = mallopt(M_MMAP_THRESHOLD, kMappedFrom) == 1;
  (void)kept;
#endif
}

}  // namespace

PaneWriter::PaneWriter(QPlainTextEdit* pane, qint64 maxLines)
    : pane_(pane), maxLines_(maxLines), half_(maxLines / 2) {
  keepLargeBuffersMapped();
  QTextDocument* document = pane_->document();
  document->setUndoRedoEnabled(false);
  shown_.document = document;
  shown_.lastBlockChars = document->lastBlock().length() - 1;
  shown_.blockLines.assign(static_cast<std::size_t>(document->blockCount()), 1);
  lineFeeds_ = document->blockCount() - 1;
  Q_ASSERT(lineFeeds_ < half_);
}

void PaneWriter::Append(const QString& input) {
  QString text = input;
  text.replace(QLatin1Char('\r'), kCarriageReturnSymbol);
  QStringView rest(text);
  while (!rest.isEmpty()) {
    // The line feeds that the shown document can still take, and those
    // after which the next one begins.
    const qint64 room = shownFirstLine_ + maxLines_ - 1 - lineFeeds_;
    const qint64 untilNext = next_.document != nullptr ? std::numeric_limits<qint64>::max()
                                                       : shownFirstLine_ + half_ - lineFeeds_;
    const qint64 take = std::min(room, untilNext);
    if (take == 0 && rest.front() == kLineFeed) {
      showNext();
      continue;
    }
    // The piece that ends right after the take-th line feed, or before the
    // next one when none may be taken.
    qsizetype end = 0;
    qint64 feeds = 0;
    while (end < rest.size()) {
      if (rest[end] == kLineFeed) {
        if (feeds == take) {
          break;
        }
        ++feeds;
        ++end;
        if (feeds == take) {
          break;
        }
      } else {
        ++end;
      }
    }
    const QStringView piece = rest.first(end);
    appendTo(shown_, piece);
    if (next_.document != nullptr) {
      appendTo(next_, piece);
    }
    lineFeeds_ += feeds;
    rest = rest.sliced(end);
    if (next_.document == nullptr && lineFeeds_ == shownFirstLine_ + half_) {
      startNext();
    }
  }
}

void PaneWriter::appendTo(Document& target, QStringView piece) {
  QString text = piece.toString();
  const std::size_t firstChanged = target.blockLines.size() - 1;
  QChar* c = text.data();
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (c[i] == kLineFeed) {
      if (target.lastBlockChars >= kBlockChars) {
        target.blockLines.push_back(1);
        target.lastBlockChars = 0;
        continue;
      }
      c[i] = QChar(QChar::LineSeparator);
      ++target.blockLines.back();
    }
    ++target.lastBlockChars;
  }

  QTextDocument* document = target.document;
  QTextCursor cursor(document);
  // Within an edit block, placing the cursor lays out no text, and the line
  // counts set below are in place when the layout hears of the change.
  cursor.beginEditBlock();
  cursor.setPosition(document->characterCount() - 1);
  QTextBlock block = cursor.block();
  cursor.insertText(text);
  for (std::size_t i = firstChanged; block.isValid() && i < target.blockLines.size();
       block = block.next(), ++i) {
    block.setLineCount(target.blockLines[i]);
  }
  cursor.endEditBlock();
}

void PaneWriter::startNext() {
  QTextDocument* shown = shown_.document;
  // No layout until it is shown: the layout would lay out the changed text
  // of every append for nobody.
  auto* document = new QTextDocument(pane_);
  document->setUndoRedoEnabled(false);
  document->setDefaultFont(shown->defaultFont());
  document->setDocumentMargin(shown->documentMargin());
  document->setDefaultTextOption(shown->defaultTextOption());
  next_ = Document{document, 0, {1}};
}

void PaneWriter::showNext() {
  QTextDocument* old = shown_.document;
  // Freed a little later, on a turn of the event loop of its own, so that
  // the switch and the freeing of all the old document holds do not hold up
  // the window together. (Left with the pane, its first document would be
  // freed at once.)
  old->setParent(pane_);
  next_.document->setDocumentLayout(new QPlainTextDocumentLayout(next_.document));
  pane_->setDocument(next_.document);
  shown_ = std::move(next_);
  next_ = Document{};
  shownFirstLine_ += half_;
  // Laying a document out afresh resets its line counts.
  std::size_t i = 0;
  for (QTextBlock block = shown_.document->firstBlock();
       block.isValid() && i < shown_.blockLines.size(); block = block.next(), ++i) {
    block.setLineCount(shown_.blockLines[i]);
  }
  QTimer::singleShot(kFreeDelay, old, &QObject::deleteLater);
  auto* layout = shown_.document->documentLayout();
  emit layout->documentSizeChanged(layout->documentSize());
}

}  // namespace rozu
