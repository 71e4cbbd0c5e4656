#include "internal/rozu/line_writer.h"

#include "internal/toolmanager/process.h"

namespace rozu {

LineWriter::LineWriter(std::shared_ptr<toolmanager::InputPipe> pipe)
    : pipe_(std::move(pipe)), thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    lines_.clear();
  }
  ready_.notify_all();
  thread_.join();
}

void LineWriter::Enqueue(std::string data) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(data));
  }
  ready_.notify_one();
}

void LineWriter::run() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
      if (closed_) {
        return;
      }
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    // The outcome is not reported: the line was echoed and recorded already,
    // and a tool that has ended has no use for it.
    (void)pipe_->Write(line);
  }
}

}  // namespace rozu
