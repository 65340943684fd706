// The body of the final response: read by WinHTTP's callback itself into the request's own
// buffer and copied into the package the download lends it, while the download's thread sends
// the progress and keeps the body's deadline. What a report means (how much to read, what is
// progress, when the body ended) is decided by download_body_state.*.
#include <utility>

#include "pipeline/download_errors.h"
#include "pipeline/download_exchange.h"
#include "platform/win/thread.h"

namespace lumeno::download_detail {
namespace {

// Asks for the next part of the body: DATA_AVAILABLE follows.
void query_body(RequestState& state) {
  if (!call_on_request(state, [](HINTERNET h) { return WinHttpQueryDataAvailable(h, nullptr); }))
    end_body(state, BodyEnd::kBroken);
}

}  // namespace

void end_body(RequestState& state, BodyEnd end) {
  {
    std::lock_guard lock(state.mutex);
    if (state.body.end == BodyEnd::kRunning)
      state.body.end = end;
  }
  state.changed.notify_all();
}

// DATA_AVAILABLE while reading the body: reads what the body asks for (what has arrived, up to
// a piece) into the request's buffer; nothing to read is the end of the body.
void on_body_available(RequestState& state, DWORD available) {
  std::uint64_t want = 0;
  std::uint8_t* target = nullptr;
  {
    std::lock_guard lock(state.mutex);
    if (state.body.end != BodyEnd::kRunning)
      return;
    want = body_available(state.body, available, kPiece, DownloadClock::now());
    target = state.scratch.get();
  }
  if (want == 0) {
    state.changed.notify_all();
    return;
  }
  if (!call_on_request(state, [&](HINTERNET h) {
        return WinHttpReadData(h, target, static_cast<DWORD>(want), nullptr);
      }))
    end_body(state, BodyEnd::kBroken);
}

// READ_COMPLETE while reading the body: the piece goes into the package (while the download
// still lends it) and the next one is asked for. The download is woken only when there is
// progress to send or the body ended.
void on_body_read(RequestState& state, DWORD read) {
  bool wake = false;
  bool more = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.body.end != BodyEnd::kRunning || state.package == nullptr)
      return;
    auto event =
        body_read(state.body, *state.package,
                  std::span<const std::uint8_t>(state.scratch.get(), read), DownloadClock::now());
    if (event) {
      state.events.push_back(std::move(*event));
      wake = true;
    }
    more = state.body.end == BodyEnd::kRunning;
    wake = wake || !more;
  }
  if (wake)
    state.changed.notify_all();
  if (more)
    query_body(state);
}

Result<Bytes> read_body(Exchange& ex,
                        std::uint64_t announced,
                        bool chunked,
                        const DownloadRequest& request,
                        const Timeouts& timeouts,
                        const EmitProgress& emit) {
  // The package belongs to this call. The callback reads the body into the request's own buffer
  // and copies each piece into the package while this thread waits for the body; the package is
  // taken back (under the state's lock) on every way out, so whatever WinHTTP still does with a
  // closed request after a failure, it never touches the package, which goes with the run. The
  // whole announced body is made (and its pages touched) before the first read, as any plain
  // buffer would be: touching fresh pages between the reads made the download a tenth slower
  // under Wine. The size limit bounds what a server's announcement can cost.
  Bytes package(static_cast<std::size_t>(announced));
  RequestState& state = ex.state();
  struct Lent {
    RequestState& state;
    ~Lent() {
      std::lock_guard lock(state.mutex);
      state.package = nullptr;
    }
  } lent{state};
  {
    std::lock_guard lock(state.mutex);
    state.reading_body = true;
    state.body = start_body(announced, chunked, request.max_size, request.version, timeouts.read,
                            DownloadClock::now());
    state.scratch = std::make_unique<std::uint8_t[]>(kPiece);
    state.package = &package;
  }
  // The first query is made from a thread of its own: WinHTTP under Wine may answer it on the
  // calling thread, and its read then goes on through the body's framing for as long as the
  // server sends some. This thread stays free to keep the deadline.
  if (!win::start_detached([keep = ex.shared_state()] { query_body(*keep); }))
    return fail(std::string(kBodyError));
  // This thread sends the progress the callback reports and waits for the end. A pause longer
  // than the read time-out in which no byte of the body is delivered is the body error, however
  // much framing or junk the server sends meanwhile.
  std::unique_lock lock(state.mutex);
  for (;;) {
    while (!state.events.empty()) {
      const std::vector<ProgressEvent> events = std::exchange(state.events, {});
      lock.unlock();
      for (const ProgressEvent& event : events)
        emit(event.pct, event.text);
      lock.lock();
    }
    if (body_expire(state.body, DownloadClock::now()) != BodyEnd::kRunning)
      break;
    state.changed.wait_until(lock, body_deadline(state.body));
  }
  // From here the callback stops, and the request is closed as `ex` goes.
  const BodyState body = state.body;
  state.package = nullptr;
  lock.unlock();
  LUMENO_RETURN_IF_ERROR(body_outcome(body));
  package.resize(static_cast<std::size_t>(body.received));
  return package;
}

}  // namespace lumeno::download_detail
