/*
 * Implements the bounded hand-over of pane output. Producers Push under the mutex and, if asked to
 * wait, block on room_ until TakeAll empties the queue or Close shuts it. batchPending_ makes only
 * the first Push after a take ask for a batch.
 */
#include "internal/rozu/display_queue.h"

namespace rozu {

bool DisplayQueue::Push(DisplayItem item, bool wait) {
  std::unique_lock lock(mu_);
  if (wait) {
    // Room is checked before the item is added, so one large item can carry chars_ past capacity_.
    room_.wait(lock, [&] { return closed_ || chars_ < capacity_; });
  }
  if (closed_) {
    return false;
  }
  chars_ += static_cast<std::size_t>(item.text.size());
  items_.push_back(std::move(item));
  const bool first = !batchPending_;
  batchPending_ = true;
  return first;
}

std::deque<DisplayItem> DisplayQueue::TakeAll() {
  std::deque<DisplayItem> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(items_);
    chars_ = 0;
    batchPending_ = false;
  }
  room_.notify_all();
  return taken;
}

void DisplayQueue::Close() {
  std::deque<DisplayItem> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
    chars_ = 0;
  }
  room_.notify_all();
}

}  // namespace rozu
