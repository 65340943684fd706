#include "app/shell/devshell/dev_shell.h"

// winsock2.h must come before windows.h (prelude.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/shell/devshell/dev_bridge_script.h"
#include "app/shell/devshell/event_stream.h"
#include "app/shell/devshell/http_wire.h"
#include "core/hex.h"
#include "core/text.h"
#include "core/utf.h"
#include "platform/win/environment.h"
#include "platform/win/error.h"
#include "platform/win/prelude.h"
#include "platform/win/thread.h"
#include "platform/win/unique_handle.h"

namespace lumeno::shell {

namespace {

constexpr int kMaxConnections = 64;
constexpr DWORD kSocketTimeoutMs = 10000;
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);

// A variable of the test build's environment; an empty one counts as not set.
std::optional<std::string> dev_variable(const wchar_t* name) {
  const std::optional<std::wstring> value = win::environment_variable(name);
  if (!value || value->empty())
    return std::nullopt;
  return utf16_to_utf8_lossy(*value);
}

Result<std::string> random_token() {
  std::uint8_t bytes[16];
  NTSTATUS status = BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0)
    return fail("cannot make the dev shell token: BCryptGenRandom failed (status " +
                std::to_string(static_cast<unsigned long>(status)) + ")");
  return hex_lower(ByteView(bytes, sizeof(bytes)));
}

// Writes all of `data`; false when the peer is gone or stalls past the send time-out.
bool send_all(SOCKET socket, std::string_view data) {
  while (!data.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 64 * 1024));
    const int sent = send(socket, data.data(), chunk, 0);
    if (sent <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads one request (head, then a body of Content-Length bytes) within the size bounds; nothing
// when the peer is gone or stalls past the receive time-out.
std::optional<WireOutcome> read_request(SOCKET socket, HttpRequest& request) {
  std::string data;
  std::size_t head_end = std::string::npos;
  char buffer[4096];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeadBytes)
      return WireOutcome::TooLarge;
    const int got = recv(socket, buffer, sizeof(buffer), 0);
    if (got <= 0)
      return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  if (head_end > kMaxHeadBytes)
    return WireOutcome::TooLarge;
  if (const WireOutcome head = parse_request_head(std::string_view(data.data(), head_end), request);
      head != WireOutcome::Ok)
    return head;
  request.body = data.substr(head_end + 4);
  while (request.body.size() < request.content_length) {
    const int got = recv(socket, buffer, sizeof(buffer), 0);
    if (got <= 0)
      return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  if (request.body.size() > request.content_length)
    return WireOutcome::BadRequest;  // one request per connection, nothing after it
  return WireOutcome::Ok;
}

// One answer that another thread produces; waited for by the connection.
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool set(T v) {
    {
      std::lock_guard lock(mutex);
      if (value)
        return false;  // answered once only
      value = std::move(v);
    }
    ready.notify_all();
    return true;
  }
  T wait() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return value.has_value(); });
    return *value;
  }
};

// State shared by the window thread (the caller of run_dev_shell), the accept thread and the
// connection threads. Connection threads hold it by shared_ptr and may outlive the run.
struct Server {
  Handlers handlers;
  std::string token;
  std::uint16_t port = 0;
  win::unique_socket listener;

  // The window thread's queue: handler calls happen there, as in the real window.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool exit_requested = false;
  int exit_code = 0;
  std::atomic<bool> stopping{false};

  std::atomic<int> connections{0};
  // Answers produced but not yet written: the exit waits (briefly) for them, so that the reply
  // of close_setup or launch_installed_app still reaches the page.
  std::atomic<int> answering{0};

  EventHub events;

  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      if (exit_requested)
        return false;
      jobs.push_back(std::move(job));
    }
    wake.notify_all();
    return true;
  }

  void request_exit(int code) {
    {
      std::lock_guard lock(mutex);
      if (exit_requested)
        return;
      exit_requested = true;
      exit_code = code;
    }
    wake.notify_all();
  }
};

void serve_events(const std::shared_ptr<Server>& server, SOCKET socket) {
  // Opened before the head goes out: once the page sees the stream open, every later event
  // reaches it.
  const std::shared_ptr<EventStream> stream = server->events.open();
  // A page opens its stream as it loads: one loaded during a run learns of the run (its state
  // goes to every open stream, this one included). Asked before the head goes out, so anything
  // the page asks once its stream is open is answered after it.
  if (server->handlers.page_loaded)
    server->post([server] { server->handlers.page_loaded(); });
  bool ok = send_all(socket, kEventStreamOpening);
  while (ok) {
    EventStream::Next next = stream->next(kKeepAliveInterval);
    if (next.closed)
      break;
    if (next.frames.empty())
      next.frames.emplace_back(kKeepAliveFrame);
    for (const std::string& frame : next.frames) {
      if (!(ok = send_all(socket, frame)))
        break;
    }
  }
  server->events.close(stream);
}

// The answer of a request that the window thread handles; nothing when the program is ending.
template <class T>
std::optional<T> on_window_thread(const std::shared_ptr<Server>& server, std::function<T()> call) {
  auto slot = std::make_shared<Slot<T>>();
  if (!server->post([slot, call = std::move(call)] { slot->set(call()); }))
    return std::nullopt;
  return slot->wait();
}

std::string handle_invoke(const std::shared_ptr<Server>& server,
                          const HttpRequest& request,
                          bool& posted) {
  const std::string command = request.path.substr(std::string_view("/invoke/").size());
  const std::string args = request.body.empty() ? std::string("{}") : request.body;
  // The answer and the number of events sent before it was made.
  auto slot = std::make_shared<Slot<std::pair<std::string, std::uint64_t>>>();
  auto answered = [server, slot](std::string body) {
    server->answering.fetch_add(1);
    if (!slot->set({std::move(body), server->events.events_so_far()}))
      server->answering.fetch_sub(1);  // a second answer is dropped
  };
  Reply reply{
      .resolve = [answered](std::string result_json) { answered("{\"ok\":" + result_json + "}"); },
      .reject =
          [answered](std::string message) { answered("{\"err\":" + json_string(message) + "}"); },
  };
  posted = server->post(
      [server, command, args, reply]() { server->handlers.invoke(command, args, reply); });
  if (!posted)
    return http_response(503, "Service Unavailable", "text/plain; charset=utf-8", "ending\n");
  auto [body, events_before] = slot->wait();
  return invoke_response(body, events_before);
}

void serve_connection(const std::shared_ptr<Server>& server, SOCKET socket) {
  HttpRequest request;
  const std::optional<WireOutcome> read = read_request(socket, request);
  if (!read)
    return;
  if (*read == WireOutcome::TooLarge) {
    send_all(socket, plain_response(413, "Content Too Large"));
    return;
  }
  if (*read == WireOutcome::BadRequest) {
    send_all(socket, plain_response(400, "Bad Request"));
    return;
  }
  if (!request_allowed(request, server->port, server->token)) {
    send_all(socket, plain_response(403, "Forbidden"));
    return;
  }

  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (get && request.path == "/") {
    send_all(socket, http_response(200, "OK", "text/html; charset=utf-8",
                                   page_with_dev_bridge(embedded_page(), server->token)));
  } else if (get && request.path == "/events") {
    serve_events(server, socket);
  } else if (post && request.path.starts_with("/invoke/")) {
    bool posted = false;
    std::string answer = handle_invoke(server, request, posted);
    send_all(socket, answer);
    if (posted)
      server->answering.fetch_sub(1);
  } else if (post && request.path == "/window/close") {
    std::optional<bool> closes =
        on_window_thread<bool>(server, [server] { return server->handlers.close_requested(); });
    if (!closes) {
      send_all(socket, plain_response(503, "Service Unavailable"));
      return;
    }
    send_all(socket, json_response(*closes ? "{\"closed\":true}" : "{\"closed\":false}"));
    if (*closes) {
      shutdown(socket, SD_SEND);
      server->request_exit(0);  // the window is gone: the event loop ends with 0
    }
  } else if (post && request.path == "/window/drag") {
    send_all(socket, json_response("{}"));  // a browser tab cannot be moved; accepted
  } else {
    send_all(socket, plain_response(404, "Not Found"));
  }
}

// Closes a connection without losing the answer: our side ends first, then what the client may
// still send (the body of a request refused as too large, say) is read and dropped for a short
// while. Closing with unread data would reset the connection, which can discard the answer at
// the client or leave a client that is still sending blocked.
void close_gently(win::unique_socket owned) {
  const SOCKET socket = owned.get();
  shutdown(socket, SD_SEND);
  DWORD timeout = 250;
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
             sizeof(timeout));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buffer[16384];
  std::size_t dropped = 0;
  while (dropped < 2 * kMaxBodyBytes && std::chrono::steady_clock::now() < deadline) {
    const int got = recv(socket, buffer, sizeof(buffer), 0);
    if (got <= 0)
      break;
    dropped += static_cast<std::size_t>(got);
  }
}

void connection_thread(std::shared_ptr<Server> server, win::unique_socket socket) {
  serve_connection(server, socket.get());
  close_gently(std::move(socket));
  server->connections.fetch_sub(1);
}

void make_uninheritable(SOCKET socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

void accept_loop(std::shared_ptr<Server> server) {
  while (!server->stopping.load()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(server->listener.get(), &readable);
    timeval wait{0, 200 * 1000};  // so that the loop sees `stopping` soon
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready <= 0)
      continue;
    win::unique_socket socket(accept(server->listener.get(), nullptr, nullptr));
    if (!socket)
      continue;
    make_uninheritable(socket.get());
    if (server->connections.load() >= kMaxConnections)
      continue;  // closed on the way out
    DWORD timeout = kSocketTimeoutMs;
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
    setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
    server->connections.fetch_add(1);
    const SOCKET raw = socket.get();
    if (win::start_detached([server, raw] { connection_thread(server, win::unique_socket(raw)); }))
      socket.release();  // the connection thread owns it now
    else
      server->connections.fetch_sub(1);
  }
}

Result<win::unique_socket> listen_on_loopback(std::uint16_t port) {
  // Our sockets are never inherited by the programs we start (lumeno.exe).
  win::unique_socket listener(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!listener)
    listener.reset(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0));
  if (!listener)
    return fail("dev shell: cannot create a socket: " +
                win::os_error_text(static_cast<DWORD>(WSAGetLastError())));
  make_uninheritable(listener.get());
  BOOL exclusive = TRUE;
  setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0) {
    const DWORD code = static_cast<DWORD>(WSAGetLastError());
    return fail("dev shell: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                win::os_error_text(code));
  }
  return listener;
}

void print_line(const std::string& line) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return;
  DWORD written = 0;
  WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

std::string page_with_dev_bridge(std::string_view page, const std::string& token) {
  std::string script(devshell::kDevBridgeScript);
  // The token as a JSON string, with "<" escaped so that nothing in it can end the script.
  std::string token_literal;
  for (char c : json_string(token)) {
    if (c == '<')
      token_literal += "\\u003c";
    else
      token_literal += c;
  }
  const std::string_view marker = "__LUMENO_TOKEN__";
  script.replace(script.find(marker), marker.size(), token_literal);
  const std::string tag = "<script>" + script + "</script>\n";

  auto find_ci = [&](std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= page.size(); ++i) {
      if (ascii_iequals(page.substr(i, needle.size()), needle))
        return i;
    }
    return std::string_view::npos;
  };
  std::size_t at = find_ci("<script");
  if (at == std::string_view::npos)
    at = find_ci("</head");
  if (at == std::string_view::npos)
    at = 0;
  std::string out(page.substr(0, at));
  out += tag;
  out += page.substr(at);
  return out;
}

Result<std::optional<DevShellOptions>> dev_shell_options_from_environment() {
  const std::optional<std::string> port_text = dev_variable(L"LUMENO_DEV_SHELL_PORT");
  if (!port_text)
    return std::optional<DevShellOptions>();
  const std::optional<std::uint16_t> port = parse_port(*port_text);
  if (!port)
    return fail("LUMENO_DEV_SHELL_PORT must be a port number from 0 to 65535");
  DevShellOptions options;
  options.port = *port;
  std::optional<std::string> token = dev_variable(L"LUMENO_DEV_SHELL_TOKEN");
  if (token && !token->empty()) {
    if (!valid_token(*token))
      return fail("LUMENO_DEV_SHELL_TOKEN may hold only letters, digits and -._~ (at most 256)");
    options.token = std::move(*token);
  }
  return std::optional<DevShellOptions>(std::move(options));
}

Result<int> run_dev_shell(const Handlers& handlers, Control& control, DevShellOptions options) {
  if (options.token.empty()) {
    options.token = LUMENO_TRY(random_token());
  } else if (!valid_token(options.token)) {
    return fail("dev shell: the token may hold only letters, digits and -._~");
  }

  WSADATA wsa;
  if (const int error = WSAStartup(MAKEWORD(2, 2), &wsa); error != 0)
    return fail("dev shell: WSAStartup failed: " + win::os_error_text(static_cast<DWORD>(error)));

  win::unique_socket listener = LUMENO_TRY(listen_on_loopback(options.port));

  auto server = std::make_shared<Server>();
  server->handlers = handlers;
  server->token = options.token;
  server->listener = std::move(listener);
  sockaddr_in bound{};
  int bound_size = sizeof(bound);
  getsockname(server->listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
  server->port = ntohs(bound.sin_port);

  control.emit = [server](const std::string& event, const std::string& payload) {
    server->events.broadcast(event, payload);
  };
  control.request_exit = [server](int code) { server->request_exit(code); };

  std::thread acceptor;
  try {
    acceptor = std::thread(accept_loop, server);
  } catch (const std::system_error& e) {
    server->listener.reset();
    return fail(std::string("dev shell: cannot start its accept thread: ") + e.what());
  }

  const std::string url =
      "http://127.0.0.1:" + std::to_string(server->port) + "/?token=" + server->token;
  print_line("dev-shell: " + url + "\n");
  if (options.on_listening)
    options.on_listening(url);

  // The window thread's event loop: handler calls, one after another, until an exit.
  int exit_code = 0;
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(server->mutex);
      server->wake.wait(lock, [&] { return server->exit_requested || !server->jobs.empty(); });
      if (server->exit_requested) {
        exit_code = server->exit_code;
        server->jobs.clear();
        break;
      }
      job = std::move(server->jobs.front());
      server->jobs.pop_front();
    }
    job();
  }

  server->stopping.store(true);
  acceptor.join();
  server->listener.reset();
  server->events.close_all();
  // Answers already produced (the null of close_setup, say) still go out; bounded.
  for (int i = 0; i < 200 && server->answering.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return exit_code;
}

}  // namespace lumeno::shell
