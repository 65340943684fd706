/*
 * Makes the download's decisions as plain functions: callers pass in what was seen and what was
 * already tried, and get the next step back. proxy_challenge condenses an answer into the value
 * from which next_proxy_auth picks the next attempt. next_hop sorts a response into final,
 * redirect or failure, and body_to_read, given the verdict of frames_alike, settles the length of
 * a final one. proxy_answer and proxy_log_line turn the last answer into one line of text.
 */
#include "pipeline/download_rules.h"

#include <algorithm>

#include "core/text.h"
#include "pipeline/download_errors.h"

namespace lumeno {

ProxyChallenge proxy_challenge(const std::optional<ResponseHead>& head,
                               const ReportedSchemes& reported) {
  // A missing head passes this check, so reported schemes can still count for a CONNECT that
  // failed without one.
  if (head && head->status != 407)
    return ProxyChallenge::kNone;
  if (reported.reported) {
    const bool basic = std::ranges::any_of(
        reported.names, [](const std::string& name) { return ascii_iequals(name, "Basic"); });
    // Reported schemes replace the head's fields altogether: NTLM alone gives kOther even if a
    // field names Basic. Schemes reported for a server also give kOther, which never leads to
    // credentials.
    return reported.for_proxy && basic ? ProxyChallenge::kBasic : ProxyChallenge::kOther;
  }
  if (!head)
    return ProxyChallenge::kNone;
  return offers_basic(head->values("Proxy-Authenticate")) ? ProxyChallenge::kBasic
                                                          : ProxyChallenge::kOther;
}

// `sent` is the way used on the attempt just answered. The answers after an attempt can only move
// it forward, from kNone to kConnectField or kChallenge and from kConnectField to kChallenge, so a
// proxy that keeps refusing cannot cause endless retries.
std::optional<ProxyAuth> next_proxy_auth(ProxyAnswerAt at,
                                         ProxyChallenge challenge,
                                         ProxyAuth sent,
                                         bool have_credentials) {
  if (!have_credentials)
    return std::nullopt;
  switch (at) {
    case ProxyAnswerAt::kQuestion:
      // Asked before anything was sent: a proxy that asked for another scheme gets nothing and
      // is not tried; one that asked nothing meets the request without credentials.
      if (challenge == ProxyChallenge::kOther)
        return std::nullopt;
      return challenge == ProxyChallenge::kBasic ? ProxyAuth::kConnectField : ProxyAuth::kNone;
    case ProxyAnswerAt::kFailedConnect:
      // Only an attempt without credentials earns a retry here; a failed CONNECT that already
      // carried the field ends the tries.
      if (sent == ProxyAuth::kNone && challenge == ProxyChallenge::kBasic)
        return ProxyAuth::kConnectField;
      return std::nullopt;
    case ProxyAnswerAt::kConnectHead:
      // Both kNone and kConnectField may move on to kChallenge; another Basic challenge after that
      // returns nothing.
      if (sent != ProxyAuth::kChallenge && challenge == ProxyChallenge::kBasic)
        return ProxyAuth::kChallenge;
      return std::nullopt;
    case ProxyAnswerAt::kOriginHead:
      return std::nullopt;
  }
  return std::nullopt;
}

bool server_may_receive(bool certificate_trusted, bool proxy_field_left) {
  return certificate_trusted && !proxy_field_left;
}

Timeouts timeouts_of(const DownloadSettings& settings) {
  // A zero or negative setting becomes 1 ms.
  const auto clamp = [](std::chrono::milliseconds ms) {
    return std::chrono::milliseconds(
        std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, 0x7FFFFFFF));
  };
  return {clamp(settings.connect_timeout), clamp(settings.read_timeout)};
}

RequestDeadlines request_deadlines(DownloadClock::time_point start, const Timeouts& timeouts) {
  const auto head = start + timeouts.read;
  // With a connect time-out of 30 s and a read time-out of 10 s, both deadlines fall at 10 s.
  return {std::min(start + timeouts.connect, head), head};
}

DownloadClock::time_point question_deadline(DownloadClock::time_point start,
                                            const Timeouts& timeouts) {
  return start + std::min(timeouts.connect, timeouts.read);
}

int backstop_ms(std::chrono::milliseconds ours) {
  // The sum is made in 64 bits and then clamped, since 0x7FFFFFFF + 1000 would not fit in an int.
  return static_cast<int>(std::clamp<long long>(ours.count() + 1000, 0, 0x7FFFFFFF));
}

namespace {

// Other 3xx statuses, such as 304, are not followed; next_hop leaves them as final responses.
bool is_redirect(std::uint32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Hop next_hop(const HttpsUrl& url, const ResponseHead& head, int redirects) {
  Hop hop;
  if (is_redirect(head.status)) {
    // One Location, or several that agree; its bytes as the server sent them.
    const auto locations = head.values("Location");
    std::optional<HttpsUrl> next;
    // `redirects` counts hops already followed, so with 10 behind it an eleventh redirect fails.
    // The emptiness check must come first because locations[0] is read after it.
    if (!locations.empty() && redirects < kMaxRedirects &&
        std::ranges::all_of(locations, [&](std::string_view l) { return l == locations[0]; }))
      next = resolve_redirect(url, locations[0]);
    if (!next) {
      hop.kind = Hop::Kind::kFail;
      hop.failure = redirect_error(url.text);
      return hop;
    }
    hop.kind = Hop::Kind::kFollow;
    hop.next = std::move(*next);
    return hop;
  }
  if (head.status >= 400 && head.status <= 599) {
    hop.kind = Hop::Kind::kFail;
    hop.failure = status_error(head.status, url.text);
  }
  return hop;
}

bool frames_alike(const ResponseHead& head,
                  const std::optional<std::string>& winhttp_length,
                  const std::optional<std::string>& winhttp_coding) {
  for (const auto& [name, theirs] : {std::pair{"Content-Length", &winhttp_length},
                                     std::pair{"Transfer-Encoding", &winhttp_coding}}) {
    const auto ours = head.values(name);
    // A field present on one side only is a mismatch. Past this check, a value from WinHTTP means
    // `ours` is not empty, which front() below needs.
    if (ours.empty() != !*theirs)
      return false;
    // The values are compared as text without outer whitespace, not as numbers: "10" and "010"
    // differ.
    if (*theirs && trim(**theirs, kHttpWhitespace) != trim(ours.front(), kHttpWhitespace))
      return false;
  }
  return true;
}

Result<std::uint64_t> body_to_read(const ResponseHead& head,
                                   const HttpsUrl& url,
                                   bool winhttp_frames_alike,
                                   std::uint64_t max_size) {
  const BodyFraming framing = body_framing(head);
  // The order decides which error is reported: bad framing values give the sending error even when
  // WinHTTP's framing differs too, and the size is looked at last.
  if (!framing.valid)
    return fail(sending_error(url.text));
  // Both lengths: the body's end is unknown, so none of it can be trusted (RFC 9112 6.3).
  if (framing.both || !winhttp_frames_alike)
    return fail(std::string(kBodyError));
  // A length equal to max_size is accepted. A body with no announced length comes out as 0 and
  // passes.
  if (framing.length > max_size)
    return fail(std::string(kPackageTooLarge));
  return framing.length;
}

namespace {

// Leaves out spaces, quotes, commas, parentheses and control characters, so a kept name cannot
// break up the log line or its list.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Records what was seen without judging it: unlike proxy_challenge, it keeps the schemes with any
// status and does not look at for_proxy. `tunnel` stays false here.
ProxyAnswer proxy_answer(const std::optional<ResponseHead>& head,
                         const ReportedSchemes& reported,
                         bool credentials) {
  ProxyAnswer answer;
  answer.credentials = credentials;
  if (head)
    answer.status = head->status;
  if (reported.reported)
    answer.schemes = reported.names;
  else if (head)
    answer.schemes = challenge_schemes(head->values("Proxy-Authenticate"));
  return answer;
}

std::string proxy_log_line(const ProxyAnswer& answer) {
  std::string schemes;
  int kept = 0;
  for (const std::string& name : answer.schemes) {
    // Unfit names are skipped whole, never shortened, and do not use up one of the six places.
    if (kept == 6 || name.empty() || name.size() > 24 || !std::ranges::all_of(name, is_token_char))
      continue;
    schemes += (kept++ == 0 ? "" : ", ") + name;
  }
  std::string line = "download: proxy ";
  // The first fact that holds picks the wording: a status wins over the tunnel, and the tunnel
  // over schemes. Only names that were kept count as schemes, so a list of unfit names alone reads
  // "gave no answer".
  if (answer.status)
    line += "answered " + std::to_string(*answer.status);
  else if (answer.tunnel)
    line += "opened the tunnel";
  else if (kept != 0)
    line += "refused the tunnel";
  else
    line += "gave no answer";
  if (kept != 0)
    line += " (" + schemes + ")";
  line += answer.credentials ? " to credentials" : " to no credentials";
  return line;
}

}  // namespace lumeno
