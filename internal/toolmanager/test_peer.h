#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/toolmanager/tool_manager.h"

namespace toolmanager {

// Reaches the manager's private parts for the tests.
class ToolManagerTestPeer {
 public:
  explicit ToolManagerTestPeer(ToolManager& manager) : manager_(manager) {}

  common::Result<std::string> getToolPath(const ToolType& type) const {
    return manager_.getToolPath(type);
  }
  std::vector<std::string> prepareEnvironment(const ToolType& type) const {
    return manager_.prepareEnvironment(type);
  }

  std::vector<std::string> ids() {
    std::unique_lock lock(manager_.mu);
    std::vector<std::string> ids;
    for (const auto& [id, instance] : manager_.instances) {
      ids.push_back(id);
    }
    return ids;
  }
  std::shared_ptr<ToolInstance> find(const std::string& id) {
    std::unique_lock lock(manager_.mu);
    auto it = manager_.instances.find(id);
    return it == manager_.instances.end() ? nullptr : it->second;
  }
  // Whether every monitor and drain task has finished its work.
  bool allTasksDone() {
    std::unique_lock lock(manager_.mu);
    for (const auto& task : manager_.tasks) {
      if (!task.done->load()) {
        return false;
      }
    }
    return true;
  }
  // Tasks not yet joined, finished or not.
  std::size_t taskCount() {
    std::unique_lock lock(manager_.mu);
    return manager_.tasks.size();
  }

 private:
  ToolManager& manager_;
};

}  // namespace toolmanager
