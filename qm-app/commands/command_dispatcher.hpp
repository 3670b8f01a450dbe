#pragma once
// The page's named commands. Each command is registered once by name with a handler that takes the
// application handle and the call's JSON arguments and answers compact JSON text or an English error
// sentence, which the page shows unchanged. Every call runs as its own task on the async runtime
// (`Pool::Blocking` for commands that wait for long work); the dispatcher itself never blocks, and the
// answer is handed back on the main thread.
//
//   dispatcher.add("cable_registered", [](const AppHandle& app, const json::Object& args) -> CommandResult {
//     return std::string(is_registered() ? "true" : "false");
//   });
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qm-app/commands/task_runtime.hpp"
#include "qm-app/control/shell.hpp"
#include "qm-app/support/json.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

// Compact JSON text ("null" for a command with nothing to return), or the error sentence.
using CommandResult = qm_core::Result<std::string>;
using CommandHandler = std::function<CommandResult(const AppHandle& app, const json::Object& args)>;

inline constexpr std::string_view json_null = "null";

// The refusal of a call whose command failed inside (after the failure hook has recorded it).
inline constexpr std::string_view command_failed_text =
    "Something went wrong in Quellmark. Please try again, and send feedback if it keeps happening.";

// The argument `key` of `command`: "command {} missing required key {}" when it is absent.
qm_core::Result<const json::Value*> required_arg(std::string_view command, const json::Object& args,
                                                 std::string_view key);
// "invalid args `{key}` for command `{command}`: {message}" for an argument of the wrong shape.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);
// The state the setup step stored, or the refusal a command meets before that.
qm_core::Result<std::shared_ptr<AppState>> require_state(const AppHandle& app, std::string_view command);

class CommandDispatcher {
 public:
  enum class Pool : std::uint8_t { Worker, Blocking };
  using Reply = std::function<void(CommandResult result)>;

  // The dispatcher holds the shell weakly; the shell may own the dispatcher. The runtime's tasks use the
  // dispatcher, so it must outlive them (shut the runtime down first).
  CommandDispatcher(const AppHandle& app, std::shared_ptr<TaskRuntime> runtime);

  // Registers (or replaces) a command.
  void add(std::string name, CommandHandler handler, Pool pool = Pool::Worker);
  bool has(std::string_view name) const;

  // Starts the call as a task and returns at once; `reply` runs on the main thread with the answer.
  // `args_json` is the arguments object ("" or "null" for none). An unknown name is answered with
  // "Command {} not found" without running anything.
  void dispatch(std::string name, std::string args_json, Reply reply);

  // Runs the call on the calling thread and returns its answer (what a task of `dispatch` runs). An
  // exception escaping the command is reported through the failure hook and answered with
  // `command_failed_text`.
  CommandResult call(std::string_view name, std::string_view args_json) const;

 private:
  struct Entry {
    CommandHandler handler;
    Pool pool = Pool::Worker;
  };
  std::optional<Entry> find(std::string_view name) const;

  std::weak_ptr<Shell> app_;
  std::shared_ptr<TaskRuntime> runtime_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> commands_;
};

// The error text as the page receives it: the sentence as a JSON string.
std::string rejection_json(std::string_view error);

}  // namespace qm_app
