/*
 * Implements the loopback answer server. The constructor binds a listening socket to a free port
 * and starts a detached thread that accepts one connection at a time. handle reads until the blank
 * line that ends the headers, then until Content-Length body bytes have arrived. It then stores
 * the request and sends the current answer. The mutex guards answer_ and requests_, which this
 * thread shares with the test's thread.
 */
#include "qm-app/fuzz/answer_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qm_app::fuzzing {
namespace {

// 16 MiB; read_more fails once the buffer grows past it, which ends the connection.
constexpr std::size_t max_request = 16 << 20;
// Far longer than a request takes to arrive even on a busy machine: running out of it is the client's hang.
constexpr int read_patience_ms = 10'000;

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads more bytes into `into`; false at the end of the stream, on an error or after the patience.
bool read_more(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  // Waits up to the patience for data; a timeout and a poll error both give false.
  if (::poll(&p, 1, read_patience_ms) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return into.size() <= max_request;
}

}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !same_ignoring_case(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

AnswerServer::AnswerServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets bind choose a free port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::perror("the answer server cannot listen");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // The thread captures this and is detached, so the server must live until the process ends.
  std::thread([this] { serve(); }).detach();
}

void AnswerServer::answer_with(std::string bytes) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(bytes);
  // Clearing here lets each run see only the requests that came after its answer was set.
  requests_.clear();
}

std::vector<ReceivedRequest> AnswerServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void AnswerServer::serve() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void AnswerServer::handle(int fd) {
  std::string bytes;
  std::size_t head_end;
  while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd, bytes)) return;
  // Bytes already read past the blank line start the body.
  ReceivedRequest request{bytes.substr(0, head_end), bytes.substr(head_end + 4)};
  const std::string length_text = request.header("Content-Length");
  std::size_t length = 0;
  // An absent or unparsable Content-Length leaves length at 0, so no body is awaited.
  std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  while (request.body.size() < length)
    if (!read_more(fd, request.body)) return;
  std::string answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    answer = answer_;
  }
  std::string_view rest = answer;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. An interrupted send is retried; any
    // other failure drops the rest of the answer.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qm_app::fuzzing
