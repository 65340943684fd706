// The dev shell through real HTTP on loopback, with the real command surface behind it: the
// token and Host checks, the page with the bridge, command round trips, server-sent events,
// the close request with its veto, and the exit codes.
#include "app/shell/devshell/dev_shell.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/commands.h"
#include "app/launch.h"
#include "platform/win/unique_handle.h"

namespace lumeno::shell {
namespace {

using namespace std::chrono_literals;

// Runs the dev shell on a thread of its own and talks to it over plain sockets, with fake command
// bodies giving fixed answers. Running starts run_dev_shell, learns the port from on_listening,
// and in its destructor asks for an exit and joins the thread. Client is one connection; the
// helpers of Running open a new one per request, because the server answers one request and then
// closes. Tests act on shell.app directly to send events or set the busy state, then check the
// bytes a client got. Tests that expect an exit wait on the exited future.
const ReleaseDescriptor kRelease{.version = "0.2.10"};
// Holds each punctuation mark that a token may have (- . _ ~), so the accepted character set is
// tried with each authorized request. None of them needs escaping in a query string.
const std::string kToken = "t0k3n-For.tests_~";

// One connection: sends `request`, reads until the server closes (bounded by a receive timeout).
struct Client {
  // Owns the handle; declared before `socket`, which is only a copy of its value.
  win::unique_socket owned;
  SOCKET socket = INVALID_SOCKET;  // owned.get(); INVALID_SOCKET when the connection failed
  explicit Client(std::uint16_t port) : owned(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    // 20 s is longer than the server's 15 s keep-alive interval, so a receive on an idle but
    // living event stream gets a keep-alive frame before it times out.
    DWORD timeout = 20000;
    setsockopt(owned.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
    setsockopt(owned.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(owned.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      owned.reset();
    // Read after the possible reset above, so a failed connect leaves INVALID_SOCKET here. Sends
    // and receives then fail at once and the test sees an empty response.
    socket = owned.get();
  }
  // The result of send is not looked at: a request that did not get through shows up as a missing
  // or wrong response in the caller's check.
  void send_text(const std::string& text) {
    send(socket, text.data(), static_cast<int>(text.size()), 0);
  }
  // Reads until `needle` has arrived, the connection ends or 30 s have passed (keep-alive
  // comments on an event stream would otherwise keep a missing answer waited for for ever);
  // returns all read so far.
  std::string read_until(const std::string& needle) {
    // The deadline is looked at between receives, and one receive may block for 20 s, so the
    // longest wait is about 50 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    char buffer[4096];
    // Searches all text received so far, not just the last chunk, so a needle split over two
    // receives is found. One that arrived during an earlier call returns without reading.
    while (received.find(needle) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      const int got = recv(socket, buffer, sizeof(buffer), 0);
      if (got <= 0)
        break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
  }
  // The needle starts with a zero byte, which the text responses here do not contain, so reading
  // goes on until the server ends its side. The byte is built separately because a plain literal
  // would end at it.
  std::string read_all() { return read_until(std::string(1, '\0') + "never"); }
  // Kept between calls: a later read_until returns the response head and earlier events too.
  std::string received;
};

// A shell running for the length of one test. The thread starts in the constructor's body, when
// all the members it uses have been initialized.
struct Running {
  App app{kRelease};
  std::promise<std::uint16_t> listening;
  std::thread shell_thread;
  // Written by the shell thread before it starts to serve, so a handler can compare its own thread
  // with it wherever it is called.
  std::thread::id shell_thread_id;
  std::promise<int> exit_code;
  // Must be declared after exit_code, from which it is initialized. A test that calls get() on it
  // leaves it invalid, which the destructor checks for.
  std::future<int> exited = exit_code.get_future();
  // Stays 0 when the shell failed to start or did not report its port within 60 s.
  std::uint16_t port = 0;
  std::atomic<int> fetches{0};
  // Set by a call of any command on the shell thread and not reset afterwards, whereas
  // close_asked_on_shell_thread is overwritten by each close request.
  std::atomic<bool> fetch_on_shell_thread{false};
  std::atomic<bool> close_asked_on_shell_thread{false};

  Running() {
    // Counts its calls, so tests can prove that a refused request did not reach the command. The
    // fixed JSON lets them compare whole answers.
    app.bodies.fetch_latest_info = [this](App&) -> Result<std::string> {
      fetches.fetch_add(1);
      return std::string(
          R"({"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null})");
    };
    // Installs nothing: the target "fail" gives an error, anything else, a missing target
    // included, succeeds.
    app.bodies.run_install = [](App&, std::optional<std::wstring> target) -> Result<> {
      if (target && *target == L"fail")
        return fail("Не удалось скачать пакет");
      return {};
    };
    app.bodies.launch_installed_app = launch_installed_app;
    std::future<std::uint16_t> port_future = listening.get_future();
    shell_thread = std::thread([this] {
      shell_thread_id = std::this_thread::get_id();
      Handlers base = make_handlers(app);
      // Wraps the real handlers: each wrapper notes the thread it runs on, then passes the call
      // on, so dispatch and argument checks remain those of make_handlers.
      Handlers handlers{
          .invoke =
              [this, base](const std::string& c, const std::string& a, Reply r) {
                if (std::this_thread::get_id() == shell_thread_id)
                  fetch_on_shell_thread = true;
                base.invoke(c, a, std::move(r));
              },
          .close_requested =
              [this, base] {
                close_asked_on_shell_thread = std::this_thread::get_id() == shell_thread_id;
                return base.close_requested();
              },
          .page_loaded = base.page_loaded,
      };
      // Port 0 lets the system choose a free port, so shells that exist at the same time do not
      // collide.
      DevShellOptions options{
          .port = 0, .token = kToken, .on_listening = [&](const std::string& url) {
            std::size_t colon = url.find(':', 7);
            listening.set_value(static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1))));
          }};
      Result<int> result = run_dev_shell(handlers, app.control, options);
      // run_dev_shell can fail only before it calls on_listening, so the promise is still unset
      // here; setting it twice would throw. The 0 frees the constructor from its wait.
      if (!result)
        listening.set_value(0);
      exit_code.set_value(result ? *result : -1);
    });
    if (port_future.wait_for(60s) == std::future_status::ready)
      port = port_future.get();
  }
  // Asks for an exit only if the shell still runs. When a test has already taken the exit code,
  // both waits are skipped and only the join is left.
  ~Running() {
    if (exited.valid() && exited.wait_for(0s) != std::future_status::ready)
      request_exit(app, 7);
    // A shell that does not end is a failure to report, not a test run that hangs until killed.
    if (exited.valid() && exited.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the dev shell did not end within 60 s of its exit request";
      // _Exit does not flush the C streams, so without this the failure just reported could be
      // lost.
      std::fflush(stdout);
      std::_Exit(3);
    }
    shell_thread.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // The Host value is a parameter so that tests can send a wrong one; the token, if wanted, is
  // part of `target`.
  std::string get(const std::string& target, const std::string& host_header) {
    Client client(port);
    client.send_text("GET " + target + " HTTP/1.1\r\nHost: " + host_header + "\r\n\r\n");
    return client.read_all();
  }
  // Adds neither Host nor token, so a test can leave out or repeat either. `extra_headers` holds
  // whole lines, each with its own \r\n.
  std::string post(const std::string& path,
                   const std::string& body,
                   const std::string& extra_headers) {
    Client client(port);
    client.send_text("POST " + path + " HTTP/1.1\r\n" + extra_headers +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.read_all();
  }
  std::string invoke(const std::string& command, const std::string& body) {
    return post("/invoke/" + command, body,
                "Host: " + host() + "\r\nX-Lumeno-Token: " + kToken + "\r\n");
  }
  // Opens an event stream on `client`, as a loading page does; returns its head and opening.
  std::string open_events(Client& client) {
    client.send_text("GET /events?token=" + kToken + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    // The server registers the stream before it sends these bytes, so once they are here, events
    // emitted by the test will reach this client. Returning earlier would let a test emit events
    // that the stream misses.
    return client.read_until("\r\n\r\n: open\n\n");
  }
};

// The marker makes a missing response readable in a failed comparison.
std::string body_of(const std::string& response) {
  std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "<no body>" : response.substr(at + 4);
}
std::string status_of(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

WSADATA started_winsock() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  return wsa;
}
// Initialized before main runs the tests, because Client creates sockets without starting Winsock
// itself, and may do so before or after a shell's own WSAStartup.
const WSADATA kWinsock = started_winsock();

TEST(DevShell, RefusesRequestsWithoutTheTokenOrFromAForeignHost) {
  Running shell;
  ASSERT_NE(shell.port, 0);
  const std::string host = "Host: " + shell.host() + "\r\n";
  const std::string token = "X-Lumeno-Token: " + kToken + "\r\n";
  const std::string port = std::to_string(shell.port);
  struct Case {
    std::string name, response;
  };
  // The requests are sent while this array is being built; the loop below only checks the stored
  // responses. The prefix case sends "t0k3n", which must not pass for the whole token.
  const Case cases[] = {
      {"GET without token", shell.get("/", shell.host())},
      {"GET wrong token", shell.get("/?token=wrong", shell.host())},
      {"GET token prefix", shell.get("/?token=" + kToken.substr(0, 5), shell.host())},
      {"GET events without token", shell.get("/events", shell.host())},
      {"GET foreign host", shell.get("/?token=" + kToken, "evil.example:" + port)},
      {"GET other port", shell.get("/?token=" + kToken, "127.0.0.1:1")},
      {"GET host without port", shell.get("/?token=" + kToken, "localhost")},
      {"POST without token", shell.post("/invoke/fetch_latest_info", "{}", host)},
      {"POST wrong token",
       shell.post("/invoke/fetch_latest_info", "{}", host + "X-Lumeno-Token: x\r\n")},
      {"POST token in query only",
       shell.post("/invoke/fetch_latest_info?token=" + kToken, "{}", host)},
      {"POST foreign host", shell.post("/invoke/fetch_latest_info", "{}",
                                       "Host: evil.example:" + port + "\r\n" + token)},
      {"POST no host", shell.post("/invoke/fetch_latest_info", "{}", token)},
      {"POST two hosts",
       shell.post("/invoke/fetch_latest_info", "{}", host + "Host: evil.example\r\n" + token)},
      {"close without token", shell.post("/window/close", "", host)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(c.response), "HTTP/1.1 403 Forbidden");
  }
  EXPECT_EQ(shell.fetches.load(), 0) << "nothing happened";
  EXPECT_NE(shell.exited.wait_for(0s), std::future_status::ready)
      << "the close request was not seen";
  // localhost is as good as 127.0.0.1.
  EXPECT_EQ(status_of(shell.get("/?token=" + kToken, "localhost:" + port)), "HTTP/1.1 200 OK");
}

TEST(DevShell, ServesThePageWithTheBridgeBeforeThePagesOwnScripts) {
  Running shell;
  const std::string response = shell.get("/?token=" + kToken, shell.host());
  EXPECT_EQ(status_of(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  const std::string body = body_of(response);
  EXPECT_EQ(body, page_with_dev_bridge(embedded_page(), kToken));
  const std::size_t bridge = body.find("window, 'lumeno'");
  // The first </script> ends the bridge, which is inserted before the page's first script, so the
  // search from there finds the page's own tag.
  const std::size_t page_script = body.find("<script", body.find("</script>"));
  EXPECT_LT(bridge, page_script);
  EXPECT_NE(body.find("const token = \"" + kToken + "\";"), std::string::npos);
}

TEST(DevShell, PageWithBridgeKeepsThePageAndEscapesTheToken) {
  // The page's script is 20 characters long (8 + 3 + 9), so finding it at size - 20 means it is
  // intact at the very end. Its upper-case tag also exercises the search that ignores case.
  EXPECT_EQ(page_with_dev_bridge("<p>a</p><SCRIPT>x()</SCRIPT>", "t").find("<SCRIPT>x()</SCRIPT>"),
            page_with_dev_bridge("<p>a</p><SCRIPT>x()</SCRIPT>", "t").size() - 20);
  const std::string no_script = page_with_dev_bridge("<head></head><body></body>", "t");
  EXPECT_TRUE(no_script.starts_with("<head><script>")) << no_script;
  EXPECT_TRUE(no_script.ends_with("</script>\n</head><body></body>"));
  EXPECT_EQ(page_with_dev_bridge("x", "</script>").find("</script>\";"), std::string::npos);
}

TEST(DevShell, CommandsRoundTripWithTheSameDispatchAsTheWindow) {
  Running shell;
  struct Case {
    std::string command, body, expected;
  };
  // An empty body counts as {}, and %5F in the path is decoded to an underscore before the command
  // is looked up.
  const Case cases[] = {
      {"fetch_latest_info", "{}",
       R"({"ok":{"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null}})"},
      {"fetch_latest_info", "",
       R"({"ok":{"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null}})"},
      {"run_install", R"({"target":""})", R"({"ok":null})"},
      {"run_install", R"({"target":"fail"})", R"({"err":"Не удалось скачать пакет"})"},
      {"run_install", R"({"target":5})",
       R"({"err":"invalid argument `target` of command run_install: expected a string or null, got number"})"},
      {"nope", "{}", R"({"err":"command nope not found"})"},
      {"fetch%5Flatest%5Finfo", "{}",
       R"({"ok":{"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null}})"},
      {"launch_installed_app", "{}", R"({"err":"Установка ещё не завершена"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    const std::string response = shell.invoke(c.command, c.body);
    // A command's failure is told in the body as "err"; the HTTP status is 200 all the same.
    EXPECT_EQ(status_of(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(response), c.expected);
  }
  EXPECT_TRUE(shell.fetch_on_shell_thread.load()) << "handlers run on the window thread";
  EXPECT_EQ(
      status_of(shell.post("/window/drag", "{}",
                           "Host: " + shell.host() + "\r\nX-Lumeno-Token: " + kToken + "\r\n")),
      "HTTP/1.1 200 OK");
  EXPECT_NE(shell.exited.wait_for(0s), std::future_status::ready);
}

TEST(DevShell, BoundsAndMalformedRequests) {
  Running shell;
  const std::string auth = "Host: " + shell.host() + "\r\nX-Lumeno-Token: " + kToken + "\r\n";
  {
    // A body over the limit is refused without being read. With a small send buffer the client
    // can finish sending only if the server takes the rest in after answering: it must, or the
    // client stays blocked (or its connection is reset and the answer lost).
    Client client(shell.port);
    int small = 16 * 1024;
    setsockopt(client.socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small),
               sizeof(small));
    // One byte more than 1 MiB. The refusal comes from parsing the head, before read_request
    // starts to collect the body.
    const std::string body(1024 * 1024 + 1, ' ');
    client.send_text("POST /invoke/fetch_latest_info HTTP/1.1\r\n" + auth +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(status_of(client.read_all()), "HTTP/1.1 413 Content Too Large");
  }
  {
    Client client(shell.port);
    // This request and the next carry no token, yet get 413 and 400, not 403: the head is read and
    // parsed before request_allowed is asked.
    client.send_text("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(status_of(client.read_all()), "HTTP/1.1 413 Content Too Large");
  }
  {
    Client client(shell.port);
    client.send_text("BROKEN\r\n\r\n");
    EXPECT_EQ(status_of(client.read_all()), "HTTP/1.1 400 Bad Request");
  }
  // The token is valid here, so the request passes the check and fails on its path alone.
  EXPECT_EQ(status_of(shell.get("/index.html?token=" + kToken, shell.host())),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(shell.fetches.load(), 0);
}

TEST(DevShell, ProgressEventsReachEverySubscriberInOrder) {
  Running shell;
  Client a(shell.port), b(shell.port);
  for (Client* c : {&a, &b}) {
    const std::string head = shell.open_events(*c);
    EXPECT_EQ(status_of(head), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  }
  emit_progress(shell.app, 1, "Подготовка…");
  // Sent from another thread, as a worker would do; the join fixes the order of the two events.
  std::thread([&] { emit_progress(shell.app, 42, "Загрузка пакета… 42%"); }).join();
  const std::string expected =
      "id: 1\nevent: installer:progress\ndata: {\"pct\":1,\"text\":\"Подготовка…\"}\n\n"
      "id: 2\nevent: installer:progress\ndata: {\"pct\":42,\"text\":\"Загрузка пакета… 42%\"}\n\n";
  for (Client* c : {&a, &b}) {
    const std::string stream = c->read_until("42%\"}\n\n");
    // Compares the whole stream, so an extra event, a gap in the ids or a different order fails
    // too.
    EXPECT_EQ(body_of(stream), ": open\n\n" + expected);
  }
}

// A page loaded during a run (a reload, a second tab) is told the run's state as its stream
// opens; with no run it is told nothing, and the run's end reaches every stream.
TEST(DevShell, PageOpenedDuringARunLearnsOfIt) {
  Running shell;
  const auto subscribe = [&](Client& c) { return status_of(shell.open_events(c)); };
  Client before(shell.port);
  ASSERT_EQ(subscribe(before), "HTTP/1.1 200 OK");
  // Marks a run as active. `before` gets this event itself, while `during`, opened afterwards, can
  // learn of the run only through page_loaded.
  emit_progress(shell.app, 42, "Загрузка");
  Client during(shell.port);
  ASSERT_EQ(subscribe(during), "HTTP/1.1 200 OK");
  const std::string state =
      "event: installer:run\ndata: {\"busy\":true,\"pct\":42,\"text\":\"Загрузка\"}\n\n";
  // Waits for the state before the run is ended below; otherwise page_loaded might run after the
  // end and find no run to tell of.
  EXPECT_NE(during.read_until(state).find(state), std::string::npos) << during.received;
  report_run_end(shell.app, fail("Не удалось скачать пакет"));
  const std::string end =
      "event: installer:run\ndata: {\"busy\":false,\"error\":\"Не удалось скачать пакет\"}\n\n";
  for (Client* c : {&before, &during})
    EXPECT_NE(c->read_until(end).find(end), std::string::npos) << c->received;
  // Between runs a new page hears nothing about a run: its stream starts with the opening
  // comment, and the next event it gets is the next one made.
  Client after(shell.port);
  ASSERT_EQ(subscribe(after), "HTTP/1.1 200 OK");
  // The queue runs in order, so this answer proves that page_loaded is done. Without the wait, it
  // could run after the progress below and report a run as active.
  shell.invoke("nope", "{}");  // answered on the window thread after the page's load was told
  emit_progress(shell.app, 1, "Подготовка…");
  const std::string stream = after.read_until("Подготовка…\"}\n\n");
  EXPECT_EQ(stream.find("installer:run"), std::string::npos) << stream;
  EXPECT_NE(stream.find("event: installer:progress"), std::string::npos) << stream;
}

// The events and the answers travel on separate connections: each answer says how many events
// were sent before it, so the bridge can keep the order in which they were made.
TEST(DevShell, AnswersCountTheEventsSentBeforeThem) {
  Running shell;
  const auto events_header = [](const std::string& response) {
    // Keeps the \r\n that ends the last header line, so the value's end is found even when this
    // header comes last.
    const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    const std::string key = "\r\nX-Lumeno-Events: ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos)
      return std::string("<none>");
    const std::size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  };
  std::string first = shell.invoke("fetch_latest_info", "{}");
  EXPECT_EQ(events_header(first), "0");
  EXPECT_EQ(
      body_of(first),
      R"({"ok":{"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null}})");
  emit_progress(shell.app, 1, "Подготовка…");
  emit_progress(shell.app, 2, "Загрузка");
  // The count is of events, not of commands: the two progress events give 2, and neither the
  // failed install nor the unknown command adds to it.
  EXPECT_EQ(events_header(shell.invoke("run_install", R"({"target":"fail"})")), "2");
  EXPECT_EQ(events_header(shell.invoke("nope", "{}")), "2");
}

TEST(DevShell, CloseRequestIsVetoedWhileARunIsActiveThenEndsWithZero) {
  Running shell;
  const std::string auth = "Host: " + shell.host() + "\r\nX-Lumeno-Token: " + kToken + "\r\n";
  // Set by hand, with no run behind it, to make the close handler refuse.
  shell.app.state.busy = true;
  EXPECT_EQ(body_of(shell.post("/window/close", "", auth)), R"({"closed":false})");
  EXPECT_TRUE(shell.close_asked_on_shell_thread.load());
  // While busy, close_setup still answers null but must not end the shell, as the next check
  // shows.
  EXPECT_EQ(body_of(shell.invoke("close_setup", "{}")), R"({"ok":null})");
  EXPECT_NE(shell.exited.wait_for(0s), std::future_status::ready);
  shell.app.state.busy = false;
  EXPECT_EQ(body_of(shell.post("/window/close", "", auth)), R"({"closed":true})");
  ASSERT_EQ(shell.exited.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(shell.exited.get(), 0);
}

TEST(DevShell, CloseSetupAnswersNullAndEndsWithZero) {
  Running shell;
  // The handler asks for the exit while its answer is still to be written. run_dev_shell waits up
  // to 2 s (200 steps of 10 ms) for such answers, so the null arrives.
  EXPECT_EQ(body_of(shell.invoke("close_setup", "{}")), R"({"ok":null})");
  ASSERT_EQ(shell.exited.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(shell.exited.get(), 0);
}

TEST(DevShell, CannotListenIsAnError) {
  Running first;
  ASSERT_NE(first.port, 0);  // else the second shell would listen on a free port and never end
  App app{kRelease};
  // Runs on the test's own thread, since it is expected to return at once with an error. The first
  // shell holds the port with SO_EXCLUSIVEADDRUSE, so the second bind fails.
  Result<int> second = run_dev_shell(make_handlers(app), app.control,
                                     DevShellOptions{.port = first.port, .token = kToken});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message.starts_with(
      "dev shell: cannot listen on 127.0.0.1:" + std::to_string(first.port) + ": "))
      << second.error().message;
  // 10048 is WSAEADDRINUSE; the number is checked because the system's message text depends on its
  // language.
  EXPECT_TRUE(second.error().message.ends_with(" (os error 10048)")) << second.error().message;
}

}  // namespace
}  // namespace lumeno::shell
