/*
 * Sends each HTTP request through a libcurl easy handle driven by its own multi handle.
 * Client::send takes an idle Handle or makes one, sets its options and calls perform, which loops
 * until libcurl reports the end or the context stops. Received bytes pass through writeBody into
 * the response. The options are reset before the handle returns to the pool, while its multi
 * handle keeps the connections for the next request. The pool is guarded by mu_.
 */
#include "base/curl.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stop_token>

namespace nolt::base::curl {
namespace {

void globalInit() {
  // Handles may be built on several threads, and curl_global_init is not thread-safe in every
  // libcurl.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string* out;
  std::size_t cap;
  bool truncated = false;
};

// Keeps at most `cap` bytes; returning less than given stops the transfer with
// CURLE_WRITE_ERROR, which send() reads as an answer once a status has arrived.
std::size_t writeBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t len = size * n;
  // The min keeps the unsigned subtraction from wrapping. With cap 10 and 8 bytes stored, room is
  // 2: a chunk of 5 adds 2 bytes and sets truncated, while a chunk of 2 fits exactly and does not.
  const std::size_t room = body->cap - std::min(body->cap, body->out->size());
  if (len > room) {
    body->out->append(data, room);
    body->truncated = true;
    return 0;
  }
  body->out->append(data, len);
  return len;
}

}  // namespace

Handle::Handle() {
  globalInit();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) throw std::bad_alloc();
}

Handle::~Handle() {
  curl_multi_cleanup(multi_);
  curl_easy_cleanup(easy_);
}

int Handle::openSocket(void* self, int, void* address) {
  const auto* a = static_cast<curl_sockaddr*>(address);
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Handle*>(self)->sockets_.push_back(fd);
  return fd;
}

int Handle::closeSocket(void* self, int fd) {
  auto& open = static_cast<Handle*>(self)->sockets_;
  // Forgotten before the close, since the kernel may reuse the number for an unrelated descriptor,
  // which a later cancel must not shut down.
  std::erase(open, fd);
  return ::close(fd);
}

std::string codeText(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

Result<int> Handle::perform(const Context& ctx, std::chrono::milliseconds timeout) {
  using std::chrono::milliseconds;
  auto limit = timeout;
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
    // A deadline 3 s away cuts a 25 s timeout to 3000 ms. One already past leaves a negative rest,
    // raised to 1 ms because libcurl reads 0 as no limit.
    limit = std::min(limit, std::max(left, milliseconds(1)));
  }
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      easy_, CURLOPT_OPENSOCKETFUNCTION, +[](void* self, curlsocktype purpose, curl_sockaddr* address) {
        return static_cast<curl_socket_t>(openSocket(self, purpose, address));
      });
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(
      easy_, CURLOPT_CLOSESOCKETFUNCTION, +[](void* self, curl_socket_t fd) { return closeSocket(self, fd); });
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
  if (ctx.done()) return fail(ErrCancelled);

  auto* multi = static_cast<CURLM*>(multi_);
  curl_multi_add_handle(multi, easy_);
  // A wakeup sent before curl_multi_poll begins makes that poll return at once, so a stop arriving
  // between the ctx.done() check and the poll is not lost.
  std::stop_callback wake(ctx.token(), [multi] { curl_multi_wakeup(multi); });
  int result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Tested before the context, so a transfer that has ended keeps its result even if a stop came
    // meanwhile.
    if (finished) break;
    if (ctx.done()) {
      // Shut down but not closed: libcurl still owns the descriptors and closes them through
      // closeSocket.
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
      curl_multi_remove_handle(multi, easy_);
      return fail(ErrCancelled);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Detached so that the next perform can add the easy handle again.
  curl_multi_remove_handle(multi, easy_);
  return result;
}

void setTLS(CURL* easy, const std::string& caFile) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}
Client::~Client() = default;

std::unique_ptr<Handle> Client::take() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void Client::give(std::unique_ptr<Handle> handle) const {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(handle));
}

Result<Response> Client::send(const Context& ctx, const Request& request) const {
  auto handle = take();
  CURL* easy = handle->easy();
  curl_easy_reset(easy);

  Response response;
  Body body{&response.body, options_.maxBody};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* connectTo = nullptr;
  for (const auto& entry : options_.connectTo) connectTo = curl_slist_append(connectTo, entry.c_str());

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (connectTo) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  setTLS(easy, options_.caFile);
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // POSTFIELDS makes the request a POST, so for other methods only the word sent is replaced.
    // The explicit size below lets a body contain zero bytes.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  auto code = handle->perform(ctx, options_.timeout);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle keeps pointers to the header list and the body until it is reset.
  curl_easy_reset(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  // A cancelled handle is dropped, as its sockets may have been cut. One whose transfer ended with
  // a libcurl error code still goes back to the pool.
  if (!code) return fail(code.error());
  give(std::move(handle));

  response.truncated = body.truncated;
  // With maxBody at 1 << 20, a 3 MiB answer with status 200 ends in CURLE_WRITE_ERROR and is
  // returned with its first 1048576 bytes.
  if (*code == CURLE_OK || (*code == CURLE_WRITE_ERROR && body.truncated && response.status != 0)) {
    return response;
  }
  return fail(ErrTransfer.withCause(codeText(*code)));
}

}  // namespace nolt::base::curl
