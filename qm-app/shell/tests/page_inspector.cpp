/*
 * Drives WebKit's remote inspector through libsoup on a private GLib main context. connect reads
 * the inspector's HTTP target list, opens the first page's web socket, and waits for
 * Target.targetCreated to learn the target id. value_of wraps one Runtime.evaluate in
 * Target.sendMessageToTarget and pumps the context until the wrapped reply with the same id comes
 * back. evaluate builds on value_of: it stores a promise's settled value in a window slot and then
 * polls that slot. Socket texts gather in a heap inbox filled by the "message" handler. Each
 * libsoup call that starts work is made with the private context pushed, so its callbacks run when
 * pump_until iterates that context.
 */
#include "qm-app/shell/tests/page_inspector.hpp"

#include <functional>
#include <regex>
#include <utility>

#include "qm-app/support/json.hpp"
#include "qm-app/support/json_tree.hpp"

namespace qm_app::testing {
namespace {

// Writes {"id":id,"method":method,"params":{...}}; the callback adds members to the already opened
// params object. For example, id 3 and "Runtime.evaluate" start as
// {"id":3,"method":"Runtime.evaluate","params":{.
std::string call(int id, const std::string& method, const std::function<void(json::Writer&)>& params) {
  json::Writer out(json::Writer::Style::Compact);
  out.begin_object().key("id").integer(static_cast<std::uint64_t>(id)).key("method").string(method).key("params");
  out.begin_object();
  params(out);
  out.end_object().end_object();
  return out.take();
}

// Follows the keys one level at a time and gives null as soon as a member is missing. The final
// value must also be a string, so {"params","message"} yields params.message only when it is text.
const std::string* string_at(json::Value& value, std::initializer_list<std::string_view> path) {
  json::Value* at = &value;
  for (auto key : path)
    if (!(at = json::find_member(*at, key))) return nullptr;
  return at->as_string();
}

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  // Binary frames are dropped; the inspector's protocol messages are read as text.
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(message, &size));
  auto* inbox = static_cast<std::vector<std::string>*>(data);
  // Copies exactly `size` bytes, not relying on a terminating NUL in the GBytes data.
  inbox->emplace_back(text, size);
}

}  // namespace

// Nulls the three GLib pointers in `other` so its destructor releases nothing. Moving the
// unique_ptr keeps the same heap vector, so the pointer given to the signal handler stays valid.
PageInspector::PageInspector(PageInspector&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      session_(std::exchange(other.session_, nullptr)),
      socket_(std::exchange(other.socket_, nullptr)),
      target_(std::move(other.target_)),
      next_id_(other.next_id_),
      inbox_(std::move(other.inbox_)) {}

PageInspector::~PageInspector() {
  if (socket_) {
    // The handler is disconnected before the socket is released so it stops writing into the inbox
    // that is freed with this object.
    g_signal_handlers_disconnect_matched(socket_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, inbox_.get());
    g_object_unref(socket_);
  }
  if (session_) g_object_unref(session_);
  if (context_) g_main_context_unref(context_);
}

// Non-blocking iterations; when nothing was dispatched it sleeps 5 ms rather than spinning. done()
// is checked once more at the end, so a condition met on the last pass still counts.
bool PageInspector::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  g_main_context_push_thread_default(context_);
  while (!done() && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(context_, FALSE)) g_usleep(5000);
  g_main_context_pop_thread_default(context_);
  return done();
}

std::optional<PageInspector> PageInspector::connect(const std::string& address, std::string& why) {
  PageInspector inspector;
  inspector.context_ = g_main_context_new();
  inspector.inbox_ = std::make_unique<std::vector<std::string>>();
  // The session is made while the private context is thread default, which ties its I/O to that
  // context.
  g_main_context_push_thread_default(inspector.context_);
  inspector.session_ = soup_session_new();
  g_main_context_pop_thread_default(inspector.context_);

  // The target list names each page's socket.
  SoupMessage* list = soup_message_new("GET", ("http://" + address + "/").c_str());
  GError* error = nullptr;
  g_main_context_push_thread_default(inspector.context_);
  // A synchronous request. It still runs with the context pushed so any internal dispatch uses
  // this context.
  GBytes* body = soup_session_send_and_read(inspector.session_, list, nullptr, &error);
  g_main_context_pop_thread_default(inspector.context_);
  // The status is read before the message is released.
  const guint status = soup_message_get_status(list);
  g_object_unref(list);
  // No body means the transfer itself failed; the error may still be null, hence the "?" fallback.
  if (!body) {
    why = std::string("the inspector's target list cannot be read: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
    return std::nullopt;
  }
  // The size is known only once the data was asked for: two statements, not two arguments of one call.
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  const std::string html(data, size);
  g_bytes_unref(body);
  if (status != SOUP_STATUS_OK) {
    why = "the inspector's target list answered " + std::to_string(status) + ": " + html;
    return std::nullopt;
  }
  std::smatch socket_path;
  if (!std::regex_search(html, socket_path, std::regex("/socket/[0-9]+/[0-9]+/WebPage"))) {
    why = "the inspector lists no page: " + html;
    return std::nullopt;
  }

  // Filled in by the connect callback, with done set last so pump_until's condition sees a
  // finished result.
  struct Connected {
    SoupWebsocketConnection* socket = nullptr;
    std::string error;
    bool done = false;
  } connected;
  SoupMessage* upgrade = soup_message_new("GET", ("ws://" + address + socket_path.str()).c_str());
  g_main_context_push_thread_default(inspector.context_);
  soup_session_websocket_connect_async(
      inspector.session_, upgrade, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Connected*>(data);
        GError* e = nullptr;
        c->socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &e);
        if (e) {
          c->error = e->message;
          g_error_free(e);
        }
        c->done = true;
      },
      &connected);
  g_main_context_pop_thread_default(inspector.context_);
  g_object_unref(upgrade);
  // The pump's own result is not used; success is judged by whether a socket came back.
  inspector.pump_until([&] { return connected.done; }, std::chrono::seconds(20));
  if (!connected.socket) {
    why = "the page's inspector socket did not open: " + connected.error;
    return std::nullopt;
  }
  inspector.socket_ = connected.socket;
  // The handler receives the heap inbox pointer, which survives the move of this inspector into
  // the returned optional.
  g_signal_connect(inspector.socket_, "message", G_CALLBACK(on_message), inspector.inbox_.get());

  // The page announces its target first.
  std::optional<std::string> target;
  // The inbox is not cleared here, so each pass re-parses every text so far and skips non-JSON
  // ones. The last Target.targetCreated seen sets the target.
  inspector.pump_until(
      [&] {
        for (const auto& text : *inspector.inbox_) {
          auto message = json::parse(text);
          if (!message) continue;
          if (const auto* method = string_at(*message, {"method"}); method && *method == "Target.targetCreated")
            if (const auto* id = string_at(*message, {"params", "targetInfo", "targetId"})) target = *id;
        }
        return target.has_value();
      },
      std::chrono::seconds(20));
  if (!target) {
    why = "the page's target was not announced";
    return std::nullopt;
  }
  inspector.target_ = *target;
  // Clears the announcement and earlier traffic so value_of does not read it as a reply.
  inspector.inbox_->clear();
  return inspector;
}

std::optional<std::string> PageInspector::value_of(const std::string& expression, std::string& why,
                                                   std::chrono::milliseconds limit) {
  // Each call uses two ids, the inner one for the evaluation and the next for the wrapper. With
  // next_id_ 1, the inner id is 1, the outer is 2, and next_id_ ends at 3.
  const int id = next_id_++;
  const std::string inner = call(id, "Runtime.evaluate", [&](json::Writer& p) {
    p.key("expression").string(expression).key("returnByValue").boolean(true);
  });
  const std::string outer = call(next_id_++, "Target.sendMessageToTarget", [&](json::Writer& p) {
    // The inner request travels as a JSON string value, so it is escaped inside the outer message.
    p.key("targetId").string(target_).key("message").string(inner);
  });
  soup_websocket_connection_send_text(socket_, outer.c_str());
  std::optional<std::string> value;
  bool answered = false;
  pump_until(
      [&] {
        for (const auto& text : *inbox_) {
          auto message = json::parse(text);
          if (!message) continue;
          const auto* method = string_at(*message, {"method"});
          const auto* wrapped = string_at(*message, {"params", "message"});
          // Replies from the page arrive wrapped, as a string in params.message of
          // Target.dispatchMessageFromTarget.
          if (!method || *method != "Target.dispatchMessageFromTarget" || !wrapped) continue;
          auto reply = json::parse(*wrapped);
          if (!reply) continue;
          const auto* reply_id = json::find_member(*reply, "id");
          // Only the inner id is matched; replies to the outer wrapper request fall through here.
          if (!reply_id || !reply_id->as_number() || *reply_id->as_number() != id) continue;
          answered = true;
          // A result that is not a string (number, object, exception) leaves value empty and puts
          // the raw reply into `why`.
          if (const auto* v = string_at(*reply, {"result", "result", "value"})) value = *v;
          else why = "the page answered: " + *wrapped;
        }
        // Each pass empties the inbox, so messages that did not match are dropped, not kept for
        // later calls.
        inbox_->clear();
        return answered;
      },
      limit);
  if (!answered) why = "the page did not answer";
  return value;
}

// Evaluates in two stages so a promise can be awaited without relying on the protocol to await it.
// The slot name uses next_id_ at entry and value_of advances it by two, so successive calls get
// different slots; next_id_ 5 gives window.__inspectedValue5.
std::optional<std::string> PageInspector::evaluate(const std::string& expression, std::string& why,
                                                   std::chrono::milliseconds limit) {
  // The page runs the expression and keeps its settled value as JSON text; the text is then read.
  const std::string slot = "window.__inspectedValue" + std::to_string(next_id_);
  // Resets the slot to null, chains the expression through Promise.resolve so plain values and
  // promises settle alike, and stores {"value":...} or {"error":...} as JSON text. The comma
  // expression itself yields '', a string, which value_of accepts at once.
  const std::string run = "(" + slot + " = null, Promise.resolve().then(() => (" + expression + ")).then(" +
                          "(v) => { " + slot + " = JSON.stringify({value: v}); }, " +
                          "(e) => { " + slot + " = JSON.stringify({error: String(e)}); }), '')";
  if (!value_of(run, why, limit)) return std::nullopt;
  std::optional<std::string> text;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto read = value_of("String(" + slot + " ?? '')", why, limit);
    if (!read) return std::nullopt;
    if (!read->empty()) return read;
    // Polls every 20 ms; each read costs two more ids.
    g_usleep(20000);
  }
  why = "the expression did not settle";
  return std::nullopt;
}

}  // namespace qm_app::testing
