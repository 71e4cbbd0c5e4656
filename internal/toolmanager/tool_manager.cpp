#include "internal/toolmanager/tool_manager.h"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "internal/common/paths.h"

extern char** environ;

namespace toolmanager {
namespace {

// How long a tool has to end after the interrupt before it is killed.
constexpr std::chrono::seconds kStopGrace{5};

struct CatalogueEntry {
  std::string_view type;
  std::string_view baseVariable;
  std::string_view keyVariable;
  std::string_view servicePath;
};

constexpr std::array<CatalogueEntry, 3> kCatalogue = {{
    {"codex", "OPENAI_API_BASE", "OPENAI_API_KEY", "/v1/openai"},
    {"gemini", "GOOGLE_API_BASE", "GOOGLE_API_KEY", "/v1/google"},
    {"claude", "ANTHROPIC_API_BASE", "ANTHROPIC_API_KEY", "/v1/anthropic"},
}};

const CatalogueEntry* FindEntry(const ToolType& type) {
  for (const auto& entry : kCatalogue) {
    if (entry.type == type) {
      return &entry;
    }
  }
  return nullptr;
}

using Lock = std::unique_lock<std::shared_mutex>;

}  // namespace

std::string_view ToString(ToolStatus status) {
  switch (status) {
    case ToolStatus::Starting:
      return "starting";
    case ToolStatus::Running:
      return "running";
    case ToolStatus::Stopped:
      return "stopped";
    case ToolStatus::Error:
      return "error";
  }
  return "error";
}

ToolManager::ToolManager(config::Config& cfg) : config(cfg) {
  // A write to the input of a tool that has ended must fail, not end the
  // program.
  IgnoreSIGPIPE();
}

ToolManager::~ToolManager() {
  StopAll();
  std::vector<Task> all;
  {
    Lock lock(mu);
    all.swap(tasks);
  }
  // A monitor still waiting serves a tool outside the table (its entry was
  // taken over by a later start of the same identifier) or one still dying:
  // asking it to stop kills that process, so every join below ends.
  for (auto& task : all) {
    task.thread.request_stop();
  }
  all.clear();
}

std::unique_ptr<ToolManager> NewToolManager(config::Config& config) {
  return std::make_unique<ToolManager>(config);
}

common::Result<std::string> ToolManager::getToolPath(const ToolType& type) const {
  if (FindEntry(type) == nullptr) {
    return common::Fail("unknown tool type: " + type);
  }
  std::string toolsDir = common::JoinPath({config.DataDir, "tools"});
  return common::JoinPath({toolsDir, type, "bin", type});
}

std::vector<std::string> ToolManager::prepareEnvironment(const ToolType& type) const {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  if (const CatalogueEntry* entry = FindEntry(type)) {
    env.push_back(std::string(entry->baseVariable) + "=" + config.APIBaseURL +
                  std::string(entry->servicePath));
    env.push_back(std::string(entry->keyVariable) + "=" + config.APIKey);
  }
  return env;
}

std::pair<std::shared_ptr<ToolInstance>, common::Result<>> ToolManager::StartTool(
    std::stop_token context, const ToolType& type) {
  Lock lock(mu);
  joinFinishedTasks();

  auto now = std::chrono::system_clock::now();
  auto instance = std::make_shared<ToolInstance>();
  instance->ID =
      type + "-" +
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  instance->Type = type;
  instance->StartTime = now;

  auto fail = [&instance](const common::Error& error) {
    instance->Status = ToolStatus::Error;
    return std::pair{instance, common::Result<>(common::Fail(error))};
  };

  auto path = getToolPath(type);
  if (!path) {
    return fail(path.error());
  }
  auto env = prepareEnvironment(type);

  auto end = EndNotice::Create();
  if (!end) {
    return fail(end.error());
  }
  auto out = MakePipe();
  if (!out) {
    return fail(out.error());
  }
  instance->StdoutPipe = std::make_shared<OutputPipe>(std::move(out->read), *end);
  auto err = MakePipe();
  if (!err) {
    return fail(err.error());
  }
  instance->StderrPipe = std::make_shared<OutputPipe>(std::move(err->read), *end);
  auto in = MakePipe();
  if (!in) {
    return fail(in.error());
  }
  instance->StdinPipe = std::make_shared<InputPipe>(std::move(in->write), *end);

  auto process = std::make_shared<Process>(*path, std::move(env), *end);
  instance->Cmd = process;
  if (context.stop_requested()) {
    return fail(common::Error("context canceled"));
  }
  auto started = process->Start(in->read.get(), out->write.get(), err->write.get());
  // The child's ends belong to the child alone; kept here, they would hold
  // the output open after the tool has ended.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!started) {
    return fail(started.error());
  }

  instance->PID = process->Pid();
  instance->Status = ToolStatus::Running;
  instances[instance->ID] = instance;
  if (auto watched = startTasks(std::move(context), instance); !watched) {
    // A tool nobody watches would never be collected: end it here. Wait also
    // raises the end, which lets a drain that did start finish.
    process->Signal(SIGKILL);
    (void)process->Wait();
    instances.erase(instance->ID);
    return fail(watched.error());
  }
  return {instance, {}};
}

common::Result<> ToolManager::startTasks(std::stop_token context,
                                         const std::shared_ptr<ToolInstance>& instance) {
  try {
    // Nobody reads a tool's standard error; draining it keeps a tool that
    // writes much there from blocking.
    auto drainDone = std::make_shared<std::atomic<bool>>(false);
    auto drain = [pipe = instance->StderrPipe, drainDone]() mutable {
      char buffer[4096];
      while (pipe->Read(buffer, sizeof buffer)) {
      }
      pipe.reset();
      drainDone->store(true);
    };
    tasks.push_back({std::jthread(std::move(drain)), drainDone});

    auto monitorDone = std::make_shared<std::atomic<bool>>(false);
    auto monitor = [this, instance, context, monitorDone](std::stop_token shutdown) mutable {
      {
        auto kill = [process = instance->Cmd] { process->Signal(SIGKILL); };
        std::stop_callback onContext(context, kill);
        std::stop_callback onShutdown(shutdown, kill);
        monitorProcess(std::move(instance));
      }
      monitorDone->store(true);
    };
    tasks.push_back({std::jthread(std::move(monitor)), monitorDone});
  } catch (const std::system_error& error) {
    return common::Fail(std::string("start monitor: ") + error.what());
  }
  return {};
}

void ToolManager::joinFinishedTasks() {
  std::erase_if(tasks, [](const Task& task) { return task.done->load(); });
}

common::Result<> ToolManager::StopTool(const std::string& id) {
  Lock lock(mu);
  auto it = instances.find(id);
  if (it == instances.end()) {
    return common::Fail("instance not found: " + id);
  }
  const auto& instance = it->second;
  if (instance->Cmd && instance->PID != 0) {
    // Only the tool itself, not its process group: what it started is its
    // own to end. Signal refuses a process whose exit has been collected.
    instance->Cmd->Signal(SIGINT);
    if (!instance->Cmd->WaitEnded(kStopGrace)) {
      instance->Cmd->Signal(SIGKILL);
    }
  }
  instance->Status = ToolStatus::Stopped;
  instances.erase(it);
  return {};
}

void ToolManager::StopAll() {
  std::vector<std::string> ids;
  {
    Lock lock(mu);
    for (const auto& [id, instance] : instances) {
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    (void)StopTool(id);
  }
}

void ToolManager::monitorProcess(std::shared_ptr<ToolInstance> instance) {
  if (!instance->Cmd) {
    return;
  }
  // Wait collects the exit and makes the end known to a waiting StopTool
  // before mu is taken here, so that a stop never waits out its grace period
  // for a tool that has already ended.
  auto outcome = instance->Cmd->Wait();
  Lock lock(mu);
  instance->Status = outcome ? ToolStatus::Stopped : ToolStatus::Error;
  // Two starts within one second share an identifier; the entry may by now
  // be the later tool's, which must stay.
  auto it = instances.find(instance->ID);
  if (it != instances.end() && it->second == instance) {
    instances.erase(it);
  }
}

}  // namespace toolmanager
