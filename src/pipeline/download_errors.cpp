/*
 * Builds one-line failure texts by plain concatenation, with no shared state and no required order
 * of calls. The request and redirect texts only wrap the address, while the status text also takes
 * its wording from a fixed table. The address goes in exactly as passed, neither shortened nor
 * escaped.
 */
#include "pipeline/download_errors.h"

namespace lumeno {

std::string sending_error(std::string_view url) {
  return "error sending request for url (" + std::string(url) + ")";
}

std::string redirect_error(std::string_view url) {
  return "error following redirect for url (" + std::string(url) + ")";
}

// The views returned point at string literals, so they stay valid for the whole run and may be
// kept without a copy.
std::string_view reason_phrase(std::uint32_t status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string status_error(std::uint32_t status, std::string_view url) {
  std::string_view phrase = reason_phrase(status);
  // Substituting here leaves the lookup's empty result intact as the sign of a code without a
  // phrase; 499 becomes "499 <unknown status code>".
  if (phrase.empty())
    phrase = "<unknown status code>";
  // Only the boundary at 500 is tested: 499 reads as a client error and 500 as a server error. A
  // status below 400 would also be called a client error, so the caller must keep to failures.
  std::string text = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
  text += std::to_string(status);
  text += ' ';
  text += phrase;
  text += ") for url (";
  text += url;
  text += ')';
  return text;
}

}  // namespace lumeno
