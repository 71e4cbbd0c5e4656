#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/error.h"
#include "internal/config/config.h"
#include "internal/toolmanager/process.h"

namespace toolmanager {

// Names a tool: "codex", "gemini" or "claude".
using ToolType = std::string;

// The catalogue, in the order the window shows it.
inline constexpr std::array<std::string_view, 3> kToolTypes = {"codex", "gemini", "claude"};

enum class ToolStatus { Starting, Running, Stopped, Error };

// "starting", "running", "stopped" or "error".
std::string_view ToString(ToolStatus status);

// One tool process. Shared by the manager's table, the window's current-tool
// reference and the tasks that serve the tool; the pipe ends are closed when
// the last of them lets go.
struct ToolInstance {
  std::string ID;
  ToolType Type;
  std::atomic<ToolStatus> Status = ToolStatus::Starting;
  std::int64_t PID = 0;
  std::chrono::system_clock::time_point StartTime;
  std::shared_ptr<Process> Cmd;
  std::shared_ptr<OutputPipe> StdoutPipe;
  std::shared_ptr<OutputPipe> StderrPipe;
  std::shared_ptr<InputPipe> StdinPipe;
};

class ToolManager {
 public:
  // Makes the program ignore SIGPIPE (see IgnoreSIGPIPE).
  explicit ToolManager(config::Config& config);
  // Stops what still runs (StopAll), kills any tool left outside the table,
  // and joins every task of the manager.
  ~ToolManager();
  ToolManager(const ToolManager&) = delete;
  ToolManager& operator=(const ToolManager&) = delete;

  // Starts the tool with its standard streams on pipes. Returns the record in
  // every case; beside an error it is in "error" and nothing of it runs. The
  // process is killed should the stop token be triggered while it runs; a
  // token already triggered fails the start with "context canceled".
  std::pair<std::shared_ptr<ToolInstance>, common::Result<>> StartTool(std::stop_token context,
                                                                       const ToolType& type);

  // Interrupts the tool and kills it if it has not ended 5 seconds later.
  // Fails only with "instance not found: <id>".
  common::Result<> StopTool(const std::string& id);

  // Stops every tool in the table, one after another.
  void StopAll();

 private:
  friend class ToolManagerTestPeer;

  // A background task of the manager: a tool's monitor or the drain of its
  // standard error. Finished tasks are joined at the next start and all of
  // them when the manager goes.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void monitorProcess(std::shared_ptr<ToolInstance> instance);
  common::Result<std::string> getToolPath(const ToolType& type) const;
  std::vector<std::string> prepareEnvironment(const ToolType& type) const;
  // Starts the drain and the monitor of a started tool. Called under mu.
  common::Result<> startTasks(std::stop_token context,
                              const std::shared_ptr<ToolInstance>& instance);
  // Joins the tasks that have finished. Called under mu.
  void joinFinishedTasks();

  config::Config& config;
  std::map<std::string, std::shared_ptr<ToolInstance>> instances;
  std::shared_mutex mu;
  // Guarded by mu.
  std::vector<Task> tasks;
};

std::unique_ptr<ToolManager> NewToolManager(config::Config& config);

}  // namespace toolmanager
