#include "app/shell/devshell/dev_shell.h"

// winsock2.h must come before windows.h (prelude.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/devshell/dev_bridge_script.h"
#include "core/hex.h"
#include "core/utf.h"
#include "platform/win/error.h"
#include "platform/win/prelude.h"
#include "platform/win/thread.h"

namespace lumeno::shell {

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
constexpr int kMaxConnections = 64;
constexpr DWORD kSocketTimeoutMs = 10000;
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
constexpr std::size_t kMaxPendingEvents = 4096;

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i]))
      return false;
  }
  return true;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > 256)
    return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok)
      return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size())
      return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> env_utf8(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0)
    return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD len = GetEnvironmentVariableW(name, value.data(), size);
  if (len == 0 || len >= size)
    return std::nullopt;
  value.resize(len);
  return utf16_to_utf8_lossy(value);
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

std::string response(int status, std::string_view reason, std::string_view content_type,
                     std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string json_response(std::string_view body) {
  return response(200, "OK", "application/json; charset=utf-8", body);
}

// A command's answer with the number of events sent before it: the bridge hands the answer to
// the page only once it has seen those events, so the page gets events and answers in the order
// they were made, as over the window's one message channel (the two travel on separate
// connections here).
std::string invoke_response(std::string_view body, std::uint64_t events_before) {
  std::string out = response(200, "OK", "application/json; charset=utf-8", body);
  out.insert(out.find("\r\n") + 2, "X-Lumeno-Events: " + std::to_string(events_before) + "\r\n");
  return out;
}

std::string plain_response(int status, std::string_view reason) {
  return response(status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n");
}

struct Request {
  std::string method;
  std::string path;   // percent-decoded, without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::vector<std::string_view> header_values(const Request& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : request.headers) {
    if (iequals(key, name))
      values.push_back(value);
  }
  return values;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::optional<std::string>("")
                                          : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

enum class ReadOutcome { Ok, BadRequest, TooLarge, Gone };

// Reads one request (headers, then a body of Content-Length bytes) within the size bounds.
ReadOutcome read_request(SOCKET socket, Request& request) {
  std::string data;
  std::size_t header_end = std::string::npos;
  char buffer[4096];
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes)
      return ReadOutcome::TooLarge;
    const int got = recv(socket, buffer, sizeof(buffer), 0);
    if (got <= 0)
      return ReadOutcome::Gone;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  if (header_end > kMaxHeaderBytes)
    return ReadOutcome::TooLarge;

  std::string_view head(data.data(), header_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1)
    return ReadOutcome::BadRequest;
  request.method = std::string(request_line.substr(0, sp1));
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!request_line.substr(sp2 + 1).starts_with("HTTP/1.") || !target.starts_with("/"))
    return ReadOutcome::BadRequest;
  std::size_t question = target.find('?');
  std::optional<std::string> path = percent_decode(target.substr(0, question));
  if (!path)
    return ReadOutcome::BadRequest;
  request.path = std::move(*path);
  if (question != std::string_view::npos)
    request.query = std::string(target.substr(question + 1));

  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return ReadOutcome::BadRequest;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 2);
  }

  if (!header_values(request, "Transfer-Encoding").empty())
    return ReadOutcome::BadRequest;  // bodies come with a Content-Length only
  std::size_t length = 0;
  auto lengths = header_values(request, "Content-Length");
  if (lengths.size() > 1)
    return ReadOutcome::BadRequest;
  if (lengths.size() == 1) {
    std::string_view text = lengths[0];
    if (text.empty() || text.size() > 9)
      return text.size() > 9 ? ReadOutcome::TooLarge : ReadOutcome::BadRequest;
    for (char c : text) {
      if (c < '0' || c > '9')
        return ReadOutcome::BadRequest;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
  }
  if (length > kMaxBodyBytes)
    return ReadOutcome::TooLarge;
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    const int got = recv(socket, buffer, sizeof(buffer), 0);
    if (got <= 0)
      return ReadOutcome::Gone;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  if (request.body.size() > length)
    return ReadOutcome::BadRequest;  // one request per connection, nothing after it
  return ReadOutcome::Ok;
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

struct Subscriber {
  SOCKET socket = INVALID_SOCKET;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> pending;
  bool closed = false;
};

// State shared by the window thread (the caller of run_dev_shell), the accept thread and the
// connection threads. Connection threads hold it by shared_ptr and may outlive the run.
struct Server {
  Handlers handlers;
  std::string token;
  std::uint16_t port = 0;
  SOCKET listener = INVALID_SOCKET;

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

  std::mutex subscribers_mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::uint64_t events_sent = 0;  // every broadcast so far; each frame carries its number as id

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

  void broadcast(const std::string& event, const std::string& payload) {
    std::string body = "event: " + event + "\n";
    std::string_view rest = payload;
    while (true) {
      std::size_t nl = rest.find('\n');
      body += "data: " + std::string(rest.substr(0, nl)) + "\n";
      if (nl == std::string_view::npos)
        break;
      rest.remove_prefix(nl + 1);
    }
    body += "\n";
    std::lock_guard lock(subscribers_mutex);
    const std::string frame = "id: " + std::to_string(++events_sent) + "\n" + body;
    for (auto& subscriber : subscribers) {
      std::lock_guard sub_lock(subscriber->mutex);
      if (subscriber->pending.size() >= kMaxPendingEvents) {
        subscriber->closed = true;  // a reader that does not read is dropped
      } else {
        subscriber->pending.push_back(frame);
      }
      subscriber->wake.notify_all();
    }
  }

  std::uint64_t events_so_far() {
    std::lock_guard lock(subscribers_mutex);
    return events_sent;
  }

  void close_subscribers() {
    std::lock_guard lock(subscribers_mutex);
    for (auto& subscriber : subscribers) {
      std::lock_guard sub_lock(subscriber->mutex);
      subscriber->closed = true;
      subscriber->wake.notify_all();
    }
  }

  bool host_allowed(const Request& request) const {
    auto hosts = header_values(request, "Host");
    if (hosts.size() != 1)
      return false;
    const std::string suffix = ":" + std::to_string(port);
    return iequals(hosts[0], "127.0.0.1" + suffix) || iequals(hosts[0], "localhost" + suffix);
  }

  bool token_present(const Request& request) const {
    if (request.method == "GET") {
      std::optional<std::string> given = query_value(request.query, "token");
      return given && same_secret(*given, token);
    }
    auto given = header_values(request, "X-Lumeno-Token");
    return given.size() == 1 && same_secret(given[0], token);
  }
};

void serve_events(const std::shared_ptr<Server>& server, SOCKET socket) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->socket = socket;
  {
    // Registered before the headers go out: once the page sees the stream open, every later
    // event reaches it.
    std::lock_guard lock(server->subscribers_mutex);
    server->subscribers.push_back(subscriber);
  }
  bool ok = send_all(socket,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     "Cache-Control: no-store\r\nConnection: close\r\n\r\n: open\n\n");
  while (ok) {
    std::deque<std::string> frames;
    {
      std::unique_lock lock(subscriber->mutex);
      subscriber->wake.wait_for(lock, kKeepAliveInterval,
                                [&] { return subscriber->closed || !subscriber->pending.empty(); });
      if (subscriber->closed)
        break;
      frames.swap(subscriber->pending);
    }
    if (frames.empty())
      frames.push_back(": keep-alive\n\n");  // finds a reader that has gone away
    for (const std::string& frame : frames) {
      if (!(ok = send_all(socket, frame)))
        break;
    }
  }
  std::lock_guard lock(server->subscribers_mutex);
  std::erase(server->subscribers, subscriber);
}

// The answer of a request that the window thread handles; nothing when the program is ending.
template <class T>
std::optional<T> on_window_thread(const std::shared_ptr<Server>& server, std::function<T()> call) {
  auto slot = std::make_shared<Slot<T>>();
  if (!server->post([slot, call = std::move(call)] { slot->set(call()); }))
    return std::nullopt;
  return slot->wait();
}

std::string handle_invoke(const std::shared_ptr<Server>& server, const Request& request,
                          bool& posted) {
  const std::string command = request.path.substr(std::string_view("/invoke/").size());
  const std::string args = request.body.empty() ? std::string("{}") : request.body;
  // The answer and the number of events sent before it was made.
  auto slot = std::make_shared<Slot<std::pair<std::string, std::uint64_t>>>();
  auto answered = [server, slot](std::string body) {
    server->answering.fetch_add(1);
    if (!slot->set({std::move(body), server->events_so_far()}))
      server->answering.fetch_sub(1);  // a second answer is dropped
  };
  Reply reply{
      .resolve = [answered](std::string result_json) { answered("{\"ok\":" + result_json + "}"); },
      .reject = [answered](std::string message) { answered("{\"err\":" + json_string(message) + "}"); },
  };
  posted = server->post([server, command, args, reply]() { server->handlers.invoke(command, args, reply); });
  if (!posted)
    return response(503, "Service Unavailable", "text/plain; charset=utf-8", "ending\n");
  auto [body, events_before] = slot->wait();
  return invoke_response(body, events_before);
}

void serve_connection(const std::shared_ptr<Server>& server, SOCKET socket) {
  Request request;
  const ReadOutcome read = read_request(socket, request);
  if (read == ReadOutcome::Gone)
    return;
  if (read == ReadOutcome::TooLarge) {
    send_all(socket, plain_response(413, "Content Too Large"));
    return;
  }
  if (read == ReadOutcome::BadRequest) {
    send_all(socket, plain_response(400, "Bad Request"));
    return;
  }
  if (!server->host_allowed(request) || !server->token_present(request)) {
    send_all(socket, plain_response(403, "Forbidden"));
    return;
  }

  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (get && request.path == "/") {
    send_all(socket, response(200, "OK", "text/html; charset=utf-8",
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
void close_gently(SOCKET socket) {
  shutdown(socket, SD_SEND);
  DWORD timeout = 250;
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buffer[16384];
  std::size_t dropped = 0;
  while (dropped < 2 * kMaxBodyBytes && std::chrono::steady_clock::now() < deadline) {
    const int got = recv(socket, buffer, sizeof(buffer), 0);
    if (got <= 0)
      break;
    dropped += static_cast<std::size_t>(got);
  }
  closesocket(socket);
}

void connection_thread(std::shared_ptr<Server> server, SOCKET socket) {
  serve_connection(server, socket);
  close_gently(socket);
  server->connections.fetch_sub(1);
}

void make_uninheritable(SOCKET socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

void accept_loop(std::shared_ptr<Server> server) {
  while (!server->stopping.load()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(server->listener, &readable);
    timeval wait{0, 200 * 1000};  // so that the loop sees `stopping` soon
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready <= 0)
      continue;
    SOCKET socket = accept(server->listener, nullptr, nullptr);
    if (socket == INVALID_SOCKET)
      continue;
    make_uninheritable(socket);
    if (server->connections.load() >= kMaxConnections) {
      closesocket(socket);
      continue;
    }
    DWORD timeout = kSocketTimeoutMs;
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    server->connections.fetch_add(1);
    if (!win::start_detached([server, socket] { connection_thread(server, socket); })) {
      server->connections.fetch_sub(1);
      closesocket(socket);
    }
  }
}

Result<SOCKET> listen_on_loopback(std::uint16_t port) {
  // Our sockets are never inherited by the programs we start (lumeno.exe).
  SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET)
    listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  if (listener == INVALID_SOCKET)
    return fail("dev shell: cannot create a socket: " + win::os_error_text(static_cast<DWORD>(WSAGetLastError())));
  make_uninheritable(listener);
  BOOL exclusive = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof(exclusive));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    const DWORD code = static_cast<DWORD>(WSAGetLastError());
    closesocket(listener);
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
      if (iequals(page.substr(i, needle.size()), needle))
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
  std::optional<std::string> port_text = env_utf8(L"LUMENO_DEV_SHELL_PORT");
  if (!port_text)
    return std::optional<DevShellOptions>();
  DevShellOptions options;
  if (port_text->empty() || port_text->size() > 5)
    return fail("LUMENO_DEV_SHELL_PORT must be a port number from 0 to 65535");
  unsigned long port = 0;
  for (char c : *port_text) {
    if (c < '0' || c > '9')
      return fail("LUMENO_DEV_SHELL_PORT must be a port number from 0 to 65535");
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535)
    return fail("LUMENO_DEV_SHELL_PORT must be a port number from 0 to 65535");
  options.port = static_cast<std::uint16_t>(port);
  std::optional<std::string> token = env_utf8(L"LUMENO_DEV_SHELL_TOKEN");
  if (token && !token->empty()) {
    if (!valid_token(*token))
      return fail("LUMENO_DEV_SHELL_TOKEN may hold only letters, digits and -._~ (at most 256)");
    options.token = std::move(*token);
  }
  return std::optional<DevShellOptions>(std::move(options));
}

Result<int> run_dev_shell(const Handlers& handlers, Control& control, DevShellOptions options) {
  if (options.token.empty()) {
    Result<std::string> token = random_token();
    if (!token)
      return std::unexpected(std::move(token).error());
    options.token = std::move(*token);
  } else if (!valid_token(options.token)) {
    return fail("dev shell: the token may hold only letters, digits and -._~");
  }

  WSADATA wsa;
  if (const int error = WSAStartup(MAKEWORD(2, 2), &wsa); error != 0)
    return fail("dev shell: WSAStartup failed: " + win::os_error_text(static_cast<DWORD>(error)));

  Result<SOCKET> listener = listen_on_loopback(options.port);
  if (!listener)
    return std::unexpected(std::move(listener).error());

  auto server = std::make_shared<Server>();
  server->handlers = handlers;
  server->token = options.token;
  server->listener = *listener;
  sockaddr_in bound{};
  int bound_size = sizeof(bound);
  getsockname(server->listener, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  server->port = ntohs(bound.sin_port);

  control.emit = [server](const std::string& event, const std::string& payload) {
    server->broadcast(event, payload);
  };
  control.request_exit = [server](int code) { server->request_exit(code); };

  std::thread acceptor;
  try {
    acceptor = std::thread(accept_loop, server);
  } catch (const std::system_error& e) {
    closesocket(server->listener);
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
  closesocket(server->listener);
  server->close_subscribers();
  // Answers already produced (the null of close_setup, say) still go out; bounded.
  for (int i = 0; i < 200 && server->answering.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return exit_code;
}

}  // namespace lumeno::shell
