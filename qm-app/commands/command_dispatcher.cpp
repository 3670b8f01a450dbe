/*
 * Keeps the registry of named commands and runs their calls in two ways: `call` runs a handler on
 * the calling thread, and `dispatch` wraps `call` in a task on the runtime's worker or blocking
 * pool. Both look the name up under the mutex and take a copy of the entry, so the handler runs
 * with the lock released and a concurrent `add` cannot pull it away mid-call. Arguments are parsed
 * before any handler sees them. Every answer from `dispatch`, refusals included, reaches `reply`
 * through the shell's post when the shell is alive and accepts it, and directly otherwise.
 */
#include "qm-app/commands/command_dispatcher.hpp"

#include <fmt/format.h>

#include "qm-core/fatal.hpp"

namespace qm_app {

qm_core::Result<const json::Value*> required_arg(std::string_view command, const json::Object& args,
                                                 std::string_view key) {
  // A linear scan of the object's pairs, so with a repeated key the first match wins. Only absence
  // fails here; the value's shape is left to the caller, which can word that failure with
  // `invalid_args`.
  for (const auto& [name, value] : args) {
    if (name == key) return &value;
  }
  return qm_core::fail(fmt::format("command {} missing required key {}", command, key));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

qm_core::Result<std::shared_ptr<AppState>> require_state(const AppHandle& app, std::string_view command) {
  // An expired handle and a shell whose state has not been stored yet both lead to the same
  // refusal, which names the command.
  std::shared_ptr<AppState> state = app ? app->app_state() : nullptr;
  if (!state) return qm_core::fail(fmt::format("command {} needs the application state, which is not ready yet", command));
  return state;
}

CommandDispatcher::CommandDispatcher(const AppHandle& app, std::shared_ptr<TaskRuntime> runtime)
    : app_(app), runtime_(std::move(runtime)) {}

void CommandDispatcher::add(std::string name, CommandHandler handler, Pool pool) {
  std::lock_guard lock(mutex_);
  commands_[std::move(name)] = Entry{std::move(handler), pool};
}

bool CommandDispatcher::has(std::string_view name) const { return find(name).has_value(); }

// Returns the entry by value so the handler can run after the lock is released; `std::less<>` lets
// a string_view be looked up without building a string.
std::optional<CommandDispatcher::Entry> CommandDispatcher::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = commands_.find(name);
  if (found == commands_.end()) return std::nullopt;
  return found->second;
}

namespace {
std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// The call's arguments: none, or an object of named values.
qm_core::Result<json::Object> read_args(std::string_view name, std::string_view args_json) {
  // Input of only whitespace, such as "" or "  \n", counts as no arguments, and so does JSON null;
  // both give an empty object. An array, number or string is refused, with a description of what
  // was found.
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::Object{};
  auto value = json::parse(args_json);
  if (!value) return qm_core::fail(fmt::format("invalid args for command `{}`: {}", name, value.error()));
  if (value->is_null()) return json::Object{};
  const json::Object* object = value->as_object();
  if (!object) {
    return qm_core::fail(
        fmt::format("invalid args for command `{}`: expected a map of arguments, found {}", name, json::describe(*value)));
  }
  return *object;
}
}  // namespace

CommandResult CommandDispatcher::call(std::string_view name, std::string_view args_json) const {
  auto entry = find(name);
  if (!entry) return qm_core::fail(not_found(name));
  auto args = read_args(name, args_json);
  if (!args) return qm_core::fail(args.error());
  // The shell is locked once per call; once it is gone, handlers get an empty handle, which
  // `require_state` turns into a refusal.
  AppHandle app = app_.lock();
  // A command that fails inside is recorded like any failure; the page's call is refused and the
  // program goes on.
  CommandResult result = qm_core::fail(std::string(command_failed_text));
  (void)qm_core::report_if_thrown([&] { result = entry->handler(app, *args); });
  return result;
}

void CommandDispatcher::dispatch(std::string name, std::string args_json, Reply reply) {
  // The answer holds the shell weakly, like the dispatcher does. When the shell has gone or
  // refuses the post, `reply` runs right here, on whichever thread produced the answer.
  auto answer = [app = app_, reply](CommandResult result) {
    AppHandle shell = app.lock();
    auto deliver = [reply, result = std::move(result)]() mutable {
      if (reply) reply(std::move(result));
    };
    if (!shell || !shell->post(deliver)) deliver();
  };
  auto entry = find(name);
  if (!entry) {
    answer(qm_core::fail(not_found(name)));
    return;
  }
  // Built before `name` is moved into the task, which leaves it empty.
  std::string refused = fmt::format("command {} could not be started", name);
  // The task captures `this`, so the dispatcher must outlive every task the runtime still runs.
  auto task = [this, name = std::move(name), args_json = std::move(args_json), answer] {
    answer(call(name, args_json));
  };
  // The pool given at registration chooses the pool. A pool that refuses the task (after shutdown,
  // or when no thread could start) gets the refusal answered at once.
  bool started = entry->pool == Pool::Blocking ? runtime_->spawn_blocking(task) : runtime_->spawn(task);
  if (!started) answer(qm_core::fail(std::move(refused)));
}

// The sentence is escaped into a single JSON string literal.
std::string rejection_json(std::string_view error) {
  std::string out;
  json::append_string(out, error);
  return out;
}

}  // namespace qm_app
