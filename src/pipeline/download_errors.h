// The failure texts of the package download. They reach the page unchanged, so their form
// is fixed: "error sending request for url (<address>)" and its siblings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumeno {

inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kBodyError = "request or response body error";
inline constexpr std::string_view kPackageTooLarge = "Пакет превышает допустимый размер";

// Connecting, TLS (certificate included), sending, or no response head in time.
std::string sending_error(std::string_view url);

// More than the allowed redirects, or a redirect we refuse to follow.
std::string redirect_error(std::string_view url);

// For a status of 400 to 599: "HTTP status client error (404 Not Found) for url (<url>)", or
// "server error" for 5xx. The reason phrase is the standard one for the code (never the
// server's own text); a code without one shows "<unknown status code>".
std::string status_error(std::uint32_t status, std::string_view url);

// The standard reason phrase of a 4xx/5xx code, or "" when the code has none.
std::string_view reason_phrase(std::uint32_t status);

}  // namespace lumeno
