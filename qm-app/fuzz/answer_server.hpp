#pragma once
// A loopback HTTP server for the upload's fuzz target: every connection's request is read whole (headers
// and a Content-Length body) and kept, then answered with the bytes set for the current run and closed.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm_app::fuzzing {

struct ReceivedRequest {
  std::string head;  // the request line and headers, without the blank line
  std::string body;
  // The first header of that name (compared without regard to case), or empty.
  std::string header(std::string_view name) const;
};

class AnswerServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves on a thread of its own for the life of the process.
  AnswerServer();
  int port() const { return port_; }
  // The answer to every connection from now on; forgets the requests kept so far.
  void answer_with(std::string bytes);
  std::vector<ReceivedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string answer_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace qm_app::fuzzing
