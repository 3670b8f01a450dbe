#pragma once
// The running program's page seen through WebKit's remote inspector (the program started with
// WEBKIT_INSPECTOR_HTTP_SERVER): a web socket to the page's target, over which an expression is
// evaluated in the page and its value returned as JSON text. Used to read what the page shows and to
// call its commands the way the page itself does.
#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm_app::testing {

class PageInspector {
 public:
  // Connects to the first page target that the inspector server at `address` (host:port) lists.
  static std::optional<PageInspector> connect(const std::string& address, std::string& why);

  PageInspector(PageInspector&& other) noexcept;
  ~PageInspector();

  // The value of the expression (awaited when it is a promise) as JSON text, or absent with `why` set.
  std::optional<std::string> evaluate(const std::string& expression, std::string& why,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  PageInspector() = default;
  // Runs this inspector's main context until `done` holds or `limit` passed; whether it holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // One Runtime.evaluate in the page: the expression's value, which must be a string.
  std::optional<std::string> value_of(const std::string& expression, std::string& why, std::chrono::milliseconds limit);

  GMainContext* context_ = nullptr;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* socket_ = nullptr;
  std::string target_;
  int next_id_ = 1;
  // The texts received on the socket, not yet read (held apart, so the signal handler's pointer stays).
  std::unique_ptr<std::vector<std::string>> inbox_;
};

}  // namespace qm_app::testing
