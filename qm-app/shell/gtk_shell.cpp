/*
 * A GTK and WebKitGTK desktop shell: it makes windows that each hold a web view loading the
 * bundled page over a custom scheme, carries the page's command calls to `page_commands` and their
 * answers back, pushes events into the page, and runs a tray icon, its menu and desktop
 * notifications. GTK state is touched on the main thread: public methods go through
 * `Impl::on_main`, which runs the work directly on that thread or posts it through the idle queue
 * and waits up to ten seconds. A `Lifetime` shared with answers still in flight lets them be
 * dropped once the shell closes or the loop ends. The tray prefers a StatusNotifierItem on the
 * session bus and falls back to a GtkStatusIcon; if neither shows after a few seconds, the windows
 * are shown instead.
 */
#include "qm-app/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "qm-app/platform/data_dir.hpp"
#include "qm-app/shell/page_files.hpp"
#include "qm-app/shell/sni_tray.hpp"
#include "qm-app/shell/window_manager.hpp"
#include "qm-app/support/json.hpp"
#include "qm-core/log.hpp"

// The tray icon is a StatusNotifierItem (sni_tray.hpp) where a watcher is on the session bus; elsewhere it is
// a GtkStatusIcon, which XEmbed trays show.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qm_app {
namespace {

constexpr std::string_view log_target = "Quellmark::app";
// The name of the script message handler registered on each content manager, also used as the
// detail of the signal connected for it.
constexpr const char* message_channel = "quellmark";
// How long a caller off the main thread waits in `on_main` before giving up.
constexpr auto main_thread_patience = std::chrono::seconds(10);
// How long an XEmbed tray may take to embed the icon before the program counts as having no tray.
constexpr guint xembed_patience_s = 3;

// Boxes a callable so it can travel as a gpointer through the GLib idle queue.
struct Task {
  std::function<void()> fn;
};

// What outlives the shell for the answers still on their way: where the main thread is, and whether the
// shell is closing (then late answers are dropped, with the page they were for).
struct Lifetime {
  std::thread::id main_thread;
  // Set by `run` after gtk_main returns; answers that arrive after that are not posted any more.
  std::atomic<bool> loop_ended{false};
  // Set by the destructor once pending events are drained; answers still queued after that do not
  // touch their reply.
  std::atomic<bool> closing{false};
};

// Queues `fn` to run once on the default main context; the destroy notify frees the Task whether
// it ran or the source was removed unrun.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        static_cast<Task*>(p)->fn();
        return G_SOURCE_REMOVE;
      },
      new Task{std::move(fn)}, [](gpointer p) { delete static_cast<Task*>(p); });
}

// Takes ownership of `error`: frees it and returns its message, or `fallback` when there is no
// error or no message.
std::string take_gerror(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string text = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

// Accepts only non-empty names made of ASCII letters, digits and `-_:/`; for example
// "update:ready" passes, "a b" fails at the space and "" fails at once.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '_' || c == ':' || c == '/')) return false;
  return true;
}

// Serves page-scheme requests from the bundled files: a not-found error for any URI that
// `page_response` cannot map, otherwise a 200 with the file's type, the page's content security
// policy and no caching.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto response = page_response(uri ? uri : "", page_files());
  if (!response) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Wraps the bytes without copying them, since no destroy function is passed.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(response->bytes.data(), static_cast<gssize>(response->bytes.size()), nullptr);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->bytes.size()));
  webkit_uri_scheme_response_set_status(reply, 200, "OK");
  webkit_uri_scheme_response_set_content_type(reply, response->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(page_content_security_policy).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of `headers`, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
}

}  // namespace

// One top-level window with its web view, looked up by `label`; `shell` lets GTK callbacks, which
// receive only this record, reach the shell.
struct ShellWindow {
  GtkShell::Impl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct GtkShell::Impl {
  std::string app_name;
  std::thread::id main_thread;
  // Shared with answer callbacks, which may outlive the shell.
  std::shared_ptr<Lifetime> life = std::make_shared<Lifetime>();
  PageCommands page_commands;
  CloseHandler close_handler;
  // The records' addresses are given to GTK signal handlers; unique_ptr keeps those addresses
  // fixed as the vector grows.
  std::vector<std::unique_ptr<ShellWindow>> windows;

  // Set once a tray icon is created, whichever kind ends up showing it.
  bool tray_made = false;
  // `tray` is made only when `sni` is empty, and `tray_lost` resets `sni` before making it.
  std::unique_ptr<SniTray> sni;
  GtkStatusIcon* tray = nullptr;
  GdkPixbuf* tray_image = nullptr;
  guint tray_check = 0;
  // Makes `check_tray` give its warning and force the windows open once.
  bool no_tray_seen = false;
  TrayIconRequest tray_request;
  GtkWidget* menu = nullptr;
  // Menu items by id, for relabelling; separators are never entered.
  std::map<std::string, GtkWidget*, std::less<>> menu_items;

  // Handlers may be added from any thread, so they are copied out under this lock before they run.
  std::mutex click_mutex;
  std::vector<std::function<void()>> click_handlers;
  bool notify_ready = false;

  // Read by `on_main` and `post`; `life` carries the same flag for callbacks that outlive the
  // shell.
  std::atomic<bool> loop_ended{false};
  // Makes only the first `request_exit` act.
  std::atomic<bool> exit_requested{false};
  // Written on the main thread before the loop quits; `run` returns it.
  int exit_code = 0;
  // Sources added by `watch_fd`, removed in the destructor.
  std::vector<guint> sources;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs `fn` on the main thread and answers its result; from another thread it waits for the loop.
  template <class T>
  qm_core::Result<T> on_main(std::function<qm_core::Result<T>()> fn) {
    // Runs inline on the main thread; waiting there would block forever, because the queued task
    // could never run.
    if (on_main_thread()) return fn();
    // Once the loop has ended nothing would run a posted task, so the call fails at once.
    if (loop_ended) return qm_core::fail("the window system has ended");
    // The promise is shared because the posted task may run after this caller has stopped waiting;
    // it then sets a value that no one reads.
    auto promise = std::make_shared<std::promise<qm_core::Result<T>>>();
    auto future = promise->get_future();
    post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    // A timeout does not cancel `fn`: it still runs later if the loop turns.
    if (future.wait_for(main_thread_patience) != std::future_status::ready)
      return qm_core::fail("the window system did not answer");
    return future.get();
  }

  ShellWindow* find(std::string_view label) {
    for (auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }

  void run_command(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
  void make_status_icon();
  void check_tray();
  void tray_lost(std::string reason);
  void run_notification_clicks();
};

namespace {

// Returns TRUE so WebKit leaves the reply to `run_command`, which answers it now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* win = static_cast<ShellWindow*>(data);
  win->shell->run_command(win->view, value, reply);
  return TRUE;
}

// Navigations must stay on the page's own URIs and new windows are always refused; any other
// decision keeps WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        qm_core::log::warn(log_target, "Refused a navigation to {}", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning no view keeps script from opening windows.
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The close handler is asked first; in both outcomes TRUE stops GTK's default destroy.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<ShellWindow*>(data);
  if (win->shell->close_handler && win->shell->close_handler(win->label)) return TRUE;
  // Nothing refused the close: the window goes, hidden rather than destroyed, so it can come back.
  gtk_widget_hide(win->window);
  return TRUE;
}

// A web process that ended is replaced by reloading, so the window does not stay blank.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  qm_core::log::warn(log_target, "The page's process ended ({}); reloading the page", static_cast<int>(reason));
  webkit_web_view_reload(view);
}

}  // namespace

// Checks the sender's URI, parses the call and hands it to `page_commands` with a callback that
// may answer from any thread; the reply and its JS context stay referenced until `finish` answers.
void GtkShell::Impl::run_command(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* uri = webkit_web_view_get_uri(view);
  // Only the bundled page may call commands: a view showing any other URI is refused here too,
  // although navigation is already policed.
  if (!uri || !is_page_uri(uri)) {
    qm_core::log::warn(log_target, "Refused a page message from {}", uri ? uri : "(none)");
    webkit_script_message_reply_return_error_message(reply, "This page may not use Quellmark's commands.");
    return;
  }
  std::string text;
  // A message that is not a string leaves `text` empty and goes on to the same check below.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  // The bridge sends [command, arguments as JSON text].
  auto parsed = json::parse(text);
  const json::Array* call = parsed ? parsed->as_array() : nullptr;
  // For example ["install_update", "{}"] passes, while ["x", {}] fails because its arguments are
  // not JSON text.
  if (!call || call->size() != 2 || !(*call)[0].as_string() || !(*call)[1].as_string()) {
    webkit_script_message_reply_return_error_message(reply, "The command call is malformed.");
    return;
  }
  // Calls that come before `set_page_commands`, or after the destructor cleared it, get an error
  // instead of a reply that never comes.
  if (!page_commands) {
    webkit_script_message_reply_return_error_message(reply, "Quellmark is still starting.");
    return;
  }
  JSCContext* context = jsc_value_get_context(value);
  // Both references are held until `finish` runs, so the reply stays usable across threads and
  // delays.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  auto finish = [context, reply](qm_core::Result<std::string> result) {
    if (result) {
      JSCValue* answer = jsc_value_new_string(context, result->c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  page_commands(*(*call)[0].as_string(), *(*call)[1].as_string(),
                [life = life, finish](qm_core::Result<std::string> result) {
                  // Checked on the answering thread so nothing is posted after the loop ended, and
                  // checked again on the main thread because the shell may close in between.
                  if (life->closing || life->loop_ended) return;
                  auto deliver = [life, finish, result = std::move(result)]() mutable {
                    if (!life->closing) finish(std::move(result));
                  };
                  // An answer given on the main thread is delivered directly; any other thread
                  // hands it to the idle queue, since WebKit objects are used from the main
                  // thread.
                  if (std::this_thread::get_id() == life->main_thread) deliver();
                  else post_to_main(std::move(deliver));
                });
}

// Copies the handlers under the lock and runs them unlocked, so a handler can add another without
// blocking on the mutex.
void GtkShell::Impl::run_notification_clicks() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(click_mutex);
    handlers = click_handlers;
  }
  for (auto& h : handlers) h();
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  // The handlers' owners may already be gone: the page's calls that arrive from here on run no command.
  impl_->page_commands = nullptr;
  impl_->close_handler = nullptr;
  // Answers already on their way reach the page while it still exists; later ones are dropped.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  impl_->life->closing = true;
  // Removing the fd sources runs their destroy notifies, which free the stored callbacks.
  for (guint id : impl_->sources) g_source_remove(id);
  if (impl_->tray_check) g_source_remove(impl_->tray_check);
  // The bus icon goes first, then the GTK icon, its image and the menu, then the windows with
  // their views.
  impl_->sni.reset();
  if (impl_->tray) g_object_unref(impl_->tray);
  if (impl_->tray_image) g_object_unref(impl_->tray_image);
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  for (auto& w : impl_->windows) gtk_widget_destroy(w->window);
  // The records are freed only after their widgets were destroyed, so no signal reaches a freed
  // record.
  impl_->windows.clear();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // Shut down only if an init succeeded, either at start or later in `notify`.
  if (impl_->notify_ready) notify_uninit();
}

// Must be called on the thread that will call `run`, because that thread is recorded as the main
// thread.
qm_core::Result<std::shared_ptr<GtkShell>> GtkShell::create(std::string app_name) {
  if (!gtk_init_check(nullptr, nullptr))
    return qm_core::fail("No display is available: Quellmark needs a desktop session (DISPLAY or WAYLAND_DISPLAY).");
  auto impl = std::make_unique<Impl>();
  impl->app_name = std::move(app_name);
  impl->main_thread = std::this_thread::get_id();
  impl->life->main_thread = impl->main_thread;
  g_set_prgname("quellmark");
  g_set_application_name(impl->app_name.c_str());
  // A failed notify_init is retried by `notify`, so the shell also starts without a notification
  // service.
  impl->notify_ready = notify_init(impl->app_name.c_str());
  return std::shared_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::set_page_commands(PageCommands commands) { impl_->page_commands = std::move(commands); }
void GtkShell::set_close_handler(CloseHandler handler) { impl_->close_handler = std::move(handler); }

qm_core::Status GtkShell::create_window(const WindowConfig& config) {
  // Each window gets its own web context, and with it its own scheme handler and data: under
  // `storage_dir` with a cache subfolder when one is given, otherwise ephemeral.
  return impl_->on_main<void>([this, config]() -> qm_core::Status {
    if (impl_->find(config.label)) return qm_core::fail(fmt::format("a window labelled \"{}\" exists", config.label));
    WebKitWebsiteDataManager* data =
        config.storage_dir
            ? webkit_website_data_manager_new("base-data-directory", config.storage_dir->c_str(), "base-cache-directory",
                                              (*config.storage_dir + "/cache").c_str(), nullptr)
            : webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page_file, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marked secure so that WebKit treats pages on this scheme as it treats https ones.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string bridge(page_bridge_script());
    // Injected into the top frame only, before any page script runs, so the bridge exists when the
    // page starts.
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Registered with replies, so each message comes with a reply object that `run_command`
    // answers.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_channel, nullptr);

    auto win = std::make_unique<ShellWindow>();
    win->shell = impl_.get();
    win->label = config.label;
    win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
    // The view holds its own references to the content manager and context, so the local ones are
    // dropped right away.
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(win->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    std::string signal = fmt::format("script-message-with-reply-received::{}", message_channel);
    // The signal's detail is the channel name, so only messages on it reach `on_script_message`;
    // `win` stays valid while its record is in `windows`.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), win.get());
    g_signal_connect(win->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(win->view, "create", G_CALLBACK(on_create_web_view), nullptr);
    g_signal_connect(win->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

    win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(win->window);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    // Only a minimum size is hinted; the window opens at the default size, centred.
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // The window icon is the tray image; an image that cannot be decoded leaves the window without
    // one instead of failing.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::string_view png = tray_image_png();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(win->view));
    gtk_widget_show(GTK_WIDGET(win->view));
    // Connected with the record's address, which stays the same after the move into `windows`.
    g_signal_connect(win->window, "delete-event", G_CALLBACK(on_delete_event), win.get());

    // An empty `start_uri` opens the built-in start page.
    std::string uri = config.start_uri.empty() ? std::string(page_start_uri) : config.start_uri;
    webkit_web_view_load_uri(win->view, uri.c_str());
    impl_->windows.push_back(std::move(win));
    return {};
  });
}

bool GtkShell::has_window(std::string_view label) {
  // `label` is copied into the task because the task may run after this call has stopped waiting;
  // a failed main-thread call counts as no window.
  auto found = impl_->on_main<bool>([this, label = std::string(label)]() -> qm_core::Result<bool> {
    return impl_->find(label) != nullptr;
  });
  return found && *found;
}

namespace {
qm_core::Status no_window(std::string_view label) { return qm_core::fail(fmt::format("no window labelled \"{}\"", label)); }
}  // namespace

qm_core::Status GtkShell::set_title(std::string_view label, std::string_view title) {
  return impl_->on_main<void>([this, label = std::string(label), title = std::string(title)]() -> qm_core::Status {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return {};
  });
}

qm_core::Status GtkShell::show(std::string_view label) {
  return impl_->on_main<void>([this, label = std::string(label)]() -> qm_core::Status {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_widget_show(w->window);
    return {};
  });
}

qm_core::Status GtkShell::hide(std::string_view label) {
  return impl_->on_main<void>([this, label = std::string(label)]() -> qm_core::Status {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_widget_hide(w->window);
    return {};
  });
}

qm_core::Status GtkShell::minimize(std::string_view label) {
  return impl_->on_main<void>([this, label = std::string(label)]() -> qm_core::Status {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    // Refuses when `can_minimize` finds no window manager that minimises, instead of asking for an
    // iconify that would be ignored.
    if (!can_minimize(w->window)) return qm_core::fail("no window manager that minimises windows");
    gtk_window_iconify(GTK_WINDOW(w->window));
    return {};
  });
}

bool GtkShell::tray_shown() {
  auto shown = impl_->on_main<bool>([this]() -> qm_core::Result<bool> {
    // A bus icon counts as shown as soon as it exists; an XEmbed icon counts only once a tray has
    // embedded it.
    return impl_->sni != nullptr || (impl_->tray && gtk_status_icon_is_embedded(impl_->tray));
  });
  return shown && *shown;
}

qm_core::Status GtkShell::unminimize(std::string_view label) {
  return impl_->on_main<void>([this, label = std::string(label)]() -> qm_core::Status {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  });
}

qm_core::Status GtkShell::set_focus(std::string_view label) {
  return impl_->on_main<void>([this, label = std::string(label)]() -> qm_core::Status {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  });
}

qm_core::Result<bool> GtkShell::is_visible(std::string_view label) {
  return impl_->on_main<bool>([this, label = std::string(label)]() -> qm_core::Result<bool> {
    auto* w = impl_->find(label);
    if (!w) return qm_core::fail(no_window(label).error());
    // A hidden or iconified window counts as not visible; one without a GdkWindow yet is judged by
    // its visibility flag alone.
    if (!gtk_widget_get_visible(w->window)) return false;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return false;
    return true;
  });
}

qm_core::Result<bool> GtkShell::is_focused(std::string_view label) {
  return impl_->on_main<bool>([this, label = std::string(label)]() -> qm_core::Result<bool> {
    auto* w = impl_->find(label);
    if (!w) return qm_core::fail(no_window(label).error());
    return gtk_window_is_active(GTK_WINDOW(w->window)) != FALSE;
  });
}

qm_core::Status GtkShell::emit(std::string_view label, std::string_view event, std::string_view payload_json) {
  // Both the name and the payload are checked off the main thread: the name is later quoted as a
  // JSON string, and the payload, already valid JSON, is inserted as a literal.
  if (!valid_event_name(event)) return qm_core::fail(fmt::format("invalid event name \"{}\"", event));
  if (!json::parse(payload_json)) return qm_core::fail("the event's payload is not JSON");
  return impl_->on_main<void>([this, label = std::string(label), event = std::string(event),
                               payload = std::string(payload_json)]() -> qm_core::Status {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    std::string quoted;
    json::append_string(quoted, event);
    // For example event "ready" with payload {"n":1} runs window.__quellmarkEmit &&
    // window.__quellmarkEmit("ready", {"n":1}); a page without the function ignores it.
    std::string script = fmt::format("window.__quellmarkEmit && window.__quellmarkEmit({}, {});", quoted, payload);
    // Fire and forget: no callback is passed, so errors in the script are not reported.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

namespace {

// Maps GDK button events to a TrayIconEvent; other event types, and buttons other than 1 to 3, are
// passed over without a call.
gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  TrayIconEvent e;
  switch (event->type) {
    case GDK_BUTTON_PRESS: e.kind = TrayIconEvent::Kind::Click; e.state = TrayIconEvent::ButtonState::Down; break;
    case GDK_BUTTON_RELEASE: e.kind = TrayIconEvent::Kind::Click; e.state = TrayIconEvent::ButtonState::Up; break;
    case GDK_2BUTTON_PRESS: e.kind = TrayIconEvent::Kind::DoubleClick; e.state = TrayIconEvent::ButtonState::Down; break;
    default: return FALSE;
  }
  switch (event->button) {
    case 1: e.button = TrayIconEvent::Button::Left; break;
    case 2: e.button = TrayIconEvent::Button::Middle; break;
    case 3: e.button = TrayIconEvent::Button::Right; break;
    default: return FALSE;
  }
  if (impl->tray_request.on_icon) impl->tray_request.on_icon(e);
  // With `menu_on_left_click` the menu opens when the left button is released.
  if (impl->tray_request.menu_on_left_click && impl->menu && e.button == TrayIconEvent::Button::Left &&
      e.kind == TrayIconEvent::Kind::Click && e.state == TrayIconEvent::ButtonState::Up)
    gtk_menu_popup_at_pointer(GTK_MENU(impl->menu), nullptr);
  // Returns FALSE so GTK still handles the event itself.
  return FALSE;
}

void on_tray_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (impl->menu) gtk_menu_popup_at_pointer(GTK_MENU(impl->menu), nullptr);
}

void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  // The id is stored on the widget when the menu is built; separators have none.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qm-item-id"));
  if (id && impl->tray_request.on_menu) impl->tray_request.on_menu(id);
}

}  // namespace

void GtkShell::Impl::make_status_icon() {
  // Shown once and never renamed: naming the icon (gtk_status_icon_set_name) or showing it a second time
  // hides and maps its tray window again, which GDK answers with a critical warning under an XEmbed tray.
  // Its window keeps the program's own class.
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(tray_image);
  gtk_status_icon_set_title(icon, app_name.c_str());
  gtk_status_icon_set_tooltip_text(icon, tray_request.tooltip.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_tray_button), this);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_tray_button), this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_tray_popup), this);
  tray = icon;
  // An icon that no XEmbed tray has taken after a while is shown nowhere.
  tray_check = g_timeout_add_seconds(
      xembed_patience_s,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->tray_check = 0;
        impl->check_tray();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::Impl::check_tray() {
  // Does nothing while any tray shows the icon, or once the warning has been given.
  if (sni || (tray && gtk_status_icon_is_embedded(tray)) || no_tray_seen) return;
  no_tray_seen = true;
  // Without a tray the window is the only way in: it is shown even at a start in the background.
  qm_core::log::warn(log_target,
                     "No tray shows Quellmark's icon (no StatusNotifierWatcher on the session bus, and no XEmbed tray "
                     "took the icon); showing the window");
  for (auto& w : windows) {
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
  }
}

void GtkShell::Impl::tray_lost(std::string reason) {
  qm_core::log::warn(log_target, "The tray's watcher did not take Quellmark's icon ({}); using an XEmbed tray icon",
                     reason);
  // Not from inside the tray's own callback: on the next turn of the loop.
  post_to_main([this] {
    // By the time this runs, the bus icon may already be gone or the shell may be closing.
    if (!sni || life->closing) return;
    sni.reset();
    make_status_icon();
  });
}

qm_core::Status GtkShell::create_tray_icon(TrayIconRequest request) {
  return impl_->on_main<void>([this, request = std::move(request)]() mutable -> qm_core::Status {
    // A shell has at most one tray icon.
    if (impl_->tray_made) return qm_core::fail("the tray icon exists already");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool decoded = gdk_pixbuf_loader_write(loader, request.png.data(), request.png.size(), &error);
    // The loader is always closed; its error is collected only if the write succeeded, so an error
    // from the write is not overwritten.
    decoded = gdk_pixbuf_loader_close(loader, decoded ? &error : nullptr) && decoded;
    GdkPixbuf* image = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!image) {
      g_object_unref(loader);
      return qm_core::fail(fmt::format("The tray image could not be decoded: {}", take_gerror(error, "invalid image")));
    }
    if (error) g_error_free(error);
    // The loader owns its pixbuf, so the shell takes its own reference before the loader is
    // released.
    impl_->tray_image = GDK_PIXBUF(g_object_ref(image));
    g_object_unref(loader);

    // The menu of the XEmbed icon (also kept for a later fall-back from the bus).
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : request.menu) {
      GtkWidget* widget;
      // An entry without an id is shown as a separator and never enters `menu_items`.
      if (entry.separator || entry.id.empty()) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        g_object_set_data_full(G_OBJECT(widget), "qm-item-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), impl_.get());
        impl_->menu_items[entry.id] = widget;
      }
      gtk_widget_set_sensitive(widget, entry.enabled);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    // Sinking the floating reference keeps the parentless menu alive until the destructor destroys
    // it.
    g_object_ref_sink(menu);
    impl_->menu = menu;
    impl_->tray_request = std::move(request);
    impl_->tray_made = true;

    // The bus icon is tried only when a StatusNotifierWatcher is present; any failure falls back
    // to the XEmbed icon below.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      if (sni_watcher_present(bus)) {
        // Adds an alpha channel so the pixel conversion always sees four bytes per pixel.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(impl_->tray_image, FALSE, 0, 0, 0);
        SniTray::Icon icon{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba),
                           argb_from_rgba(gdk_pixbuf_get_pixels(rgba), gdk_pixbuf_get_width(rgba),
                                          gdk_pixbuf_get_height(rgba), gdk_pixbuf_get_rowstride(rgba), true)};
        g_object_unref(rgba);
        auto made = SniTray::create(bus, impl_->app_name, std::move(icon), impl_->tray_request,
                                    [impl = impl_.get()](std::string reason) { impl->tray_lost(std::move(reason)); });
        if (made) impl_->sni = std::move(*made);
        else qm_core::log::warn(log_target, "{}; using an XEmbed tray icon", made.error());
      }
      g_object_unref(bus);
    }
    if (!impl_->sni) impl_->make_status_icon();
    return {};
  });
}

qm_core::Status GtkShell::set_tray_tooltip(std::string_view icon_id, std::string_view tooltip) {
  return impl_->on_main<void>([this, id = std::string(icon_id), tooltip = std::string(tooltip)]() -> qm_core::Status {
    if (!impl_->tray_made || impl_->tray_request.id != id) return qm_core::fail(fmt::format("no tray icon \"{}\"", id));
    // Also kept in the request, so a later XEmbed fallback starts with the current tooltip.
    impl_->tray_request.tooltip = tooltip;
    if (impl_->sni) impl_->sni->set_tooltip(tooltip);
    if (impl_->tray) gtk_status_icon_set_tooltip_text(impl_->tray, tooltip.c_str());
    return {};
  });
}

qm_core::Status GtkShell::set_menu_item_text(std::string_view item_id, std::string_view text) {
  return impl_->on_main<void>([this, id = std::string(item_id), text = std::string(text)]() -> qm_core::Status {
    auto it = impl_->menu_items.find(id);
    if (it == impl_->menu_items.end()) return qm_core::fail(fmt::format("no menu item \"{}\"", id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    // The request's menu text is updated as well, in step with `set_tray_tooltip`.
    for (auto& entry : impl_->tray_request.menu)
      if (entry.id == id) entry.text = text;
    if (impl_->sni) impl_->sni->set_item_text(id, text);
    return {};
  });
}

namespace {

void on_notification_action(NotifyNotification*, char*, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->run_notification_clicks();
}

// Drops the reference that `notify` kept, once the service reports the notification closed.
void on_notification_closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

}  // namespace

qm_core::Status GtkShell::notify(std::string_view title, std::string_view body) {
  return impl_->on_main<void>([this, title = std::string(title), body = std::string(body)]() -> qm_core::Status {
    // Retries notify_init when it failed at start.
    if (!impl_->notify_ready && !(impl_->notify_ready = notify_init(impl_->app_name.c_str())))
      return qm_core::fail("the notification service could not be reached");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    // The "default" action is what a click on the notification itself invokes.
    notify_notification_add_action(n, "default", "Open", on_notification_action, impl_.get(), nullptr);
    g_signal_connect(n, "closed", G_CALLBACK(on_notification_closed), nullptr);
    GError* error = nullptr;
    // On failure the reference is dropped here; on success `on_notification_closed` drops it
    // later.
    if (!notify_notification_show(n, &error)) {
      g_object_unref(n);
      return qm_core::fail(take_gerror(error, "the notification could not be shown"));
    }
    return {};
  });
}

void GtkShell::add_notification_click_handler(std::function<void()> handler) {
  std::lock_guard lock(impl_->click_mutex);
  impl_->click_handlers.push_back(std::move(handler));
}

// The callback runs on every readable event until the destructor removes the source; the heap copy
// of it is freed by the destroy notify.
void GtkShell::watch_fd(int fd, std::function<void()> on_ready) {
  auto* fn = new std::function<void()>(std::move(on_ready));
  guint id = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, G_IO_IN,
      [](gint, GIOCondition, gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_CONTINUE;
      },
      fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  impl_->sources.push_back(id);
}

bool GtkShell::post(std::function<void()> task) {
  // Returns false once the loop has ended, since nothing would run the task.
  if (impl_->loop_ended) return false;
  post_to_main(std::move(task));
  return true;
}

bool GtkShell::on_main_thread() const { return impl_->on_main_thread(); }

std::optional<std::filesystem::path> GtkShell::app_data_dir() { return app_config_dir(); }

// Blocks in gtk_main until `request_exit` quits it; both loop-ended flags are set afterwards, so
// later posts and waits fail at once.
int GtkShell::run() {
  gtk_main();
  impl_->loop_ended = true;
  impl_->life->loop_ended = true;
  return impl_->exit_code;
}

void GtkShell::request_exit(int code) {
  if (impl_->exit_requested.exchange(true)) return;
  // After the loop has ended no posted task could quit it, so the log is flushed and the process
  // ends at once with `_exit`, without running destructors.
  if (impl_->loop_ended) {
    qm_core::log::flush();
    ::_exit(code);
  }
  post_to_main([impl = impl_.get(), code] {
    impl->exit_code = code;
    // Quits only while a loop is running.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// Runs an async function in the page and returns its result as JSON text, spinning the main loop
// until the callback fires. It touches the view and iterates the loop directly, so it belongs on
// the main thread; `outcome` lives on this stack frame, which is why the loop must run until
// `done`.
qm_core::Result<std::string> GtkShell::run_page_script(std::string_view label, const std::string& function_body) {
  struct Outcome {
    bool done = false;
    qm_core::Result<std::string> result = qm_core::fail("not run");
  };
  auto* w = impl_->find(label);
  if (!w) return qm_core::fail(no_window(label).error());
  Outcome outcome;
  webkit_web_view_call_async_javascript_function(
      w->view, function_body.c_str(), static_cast<gssize>(function_body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          out->result = qm_core::fail(take_gerror(error, "script failed"));
        } else {
          char* text = jsc_value_to_json(value, 0);
          // A null from jsc_value_to_json becomes the text "null".
          out->result = std::string(text ? text : "null");
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  while (!outcome.done) gtk_main_iteration_do(TRUE);
  return outcome.result;
}

}  // namespace qm_app
