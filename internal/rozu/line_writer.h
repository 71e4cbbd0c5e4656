#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace toolmanager {
class InputPipe;
}

namespace rozu {

// Writes the lines typed for one tool to its standard input, in order, on a
// thread of its own, so that a tool that stops reading its input cannot hold
// up the window. A write that fails because the tool has ended is dropped.
class LineWriter {
 public:
  explicit LineWriter(std::shared_ptr<toolmanager::InputPipe> pipe);
  // Stops taking lines and waits for the thread; a write under way ends once
  // the tool has ended.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one write of data.
  void Enqueue(std::string data);

 private:
  void run();

  std::shared_ptr<toolmanager::InputPipe> pipe_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace rozu
