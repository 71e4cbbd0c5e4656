#pragma once

#include <QString>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace toolmanager {
struct ToolInstance;
}

namespace rozu {

// What waits to reach the terminal pane: text, or the mark that a tool's
// output has been delivered in full and its process has ended.
struct DisplayItem {
  QString text;
  std::shared_ptr<toolmanager::ToolInstance> ended;
};

// The hand-over from the threads that append to the pane to the event thread,
// which takes everything pending in one batch. Bounded: when it holds too
// much, output readers wait, so a tool that floods its output slows to what
// the window can show instead of growing memory without end.
class DisplayQueue {
 public:
  explicit DisplayQueue(std::size_t capacityChars) : capacity_(capacityChars) {}

  // Adds an item, waiting for room first when wait is set. Returns whether
  // the caller should have a batch taken (no batch was pending); false also
  // when the queue is closed, in which case the item is dropped.
  bool Push(DisplayItem item, bool wait);

  // Takes every pending item, in the order they were pushed.
  std::deque<DisplayItem> TakeAll();

  // Drops what is pending and releases every waiting pusher; later pushes are
  // dropped at once.
  void Close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<DisplayItem> items_;
  std::size_t chars_ = 0;
  bool batchPending_ = false;
  bool closed_ = false;
};

}  // namespace rozu
