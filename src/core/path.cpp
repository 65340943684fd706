#include "core/path.h"

namespace lumeno {
namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_ascii_letter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// Verbatim paths ("\\?\") take every character literally: only the backslash separates.
bool is_verbatim(std::wstring_view path) {
  return path.starts_with(L"\\\\?\\");
}

bool separates(std::wstring_view path, wchar_t c) {
  return is_verbatim(path) ? c == L'\\' : is_separator(c);
}

// Position just past the separator that ends the component starting at `from`, or the length
// of `path` when no separator follows.
std::size_t past_component(std::wstring_view path, std::size_t from) {
  while (from < path.size() && !separates(path, path[from]))
    ++from;
  return from < path.size() ? from + 1 : path.size();
}

// Length of the root of `path`, the part parent_folder never removes: 3 for a drive ("C:" and a
// separator); through the separator after the share for UNC paths; through the separator after
// the device or volume name for device and verbatim paths. 0 for a path that is not absolute.
std::size_t root_length(std::wstring_view path) {
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == L':' && is_separator(path[2]))
    return 3;
  if (is_verbatim(path)) {
    std::wstring_view rest = path.substr(4);
    if (rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == L':' && rest[2] == L'\\')
      return 7;
    if (rest.size() >= 4 && (rest[0] == L'U' || rest[0] == L'u') &&
        (rest[1] == L'N' || rest[1] == L'n') && (rest[2] == L'C' || rest[2] == L'c') &&
        rest[3] == L'\\')
      return past_component(path, past_component(path, 8));
    return past_component(path, 4);
  }
  if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) &&
      !is_separator(path[2])) {
    if (path.size() >= 4 && path[2] == L'.' && is_separator(path[3]))
      return past_component(path, 4);                      // device: "\\.\name\"
    return past_component(path, past_component(path, 2));  // UNC: "\\server\share\"
  }
  return 0;
}

}  // namespace

bool is_absolute_path(std::wstring_view path) {
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == L':' && is_separator(path[2]))
    return true;
  if (is_verbatim(path))
    return true;
  // UNC and device paths: two separators and then a name.
  return path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) &&
         !is_separator(path[2]);
}

std::wstring join_path(std::wstring_view folder, std::wstring_view name) {
  std::wstring out(folder);
  if (!out.empty() && !is_separator(out.back()))
    out += L'\\';
  out += name;
  return out;
}

namespace {

// Where the last component of `path` starts and ends (trailing separators skipped); start == end
// when there is none.
struct Component {
  std::size_t start = 0;
  std::size_t end = 0;
};
Component last_component_bounds(std::wstring_view path) {
  const std::size_t root = root_length(path);
  std::size_t end = path.size();
  while (end > root && separates(path, path[end - 1]))
    --end;
  std::size_t start = end;
  while (start > root && !separates(path, path[start - 1]))
    --start;
  return {start, end};
}

}  // namespace

std::wstring_view last_component(std::wstring_view path) {
  const Component last = last_component_bounds(path);
  return path.substr(last.start, last.end - last.start);
}

std::optional<std::wstring> parent_folder(std::wstring_view path) {
  const Component last = last_component_bounds(path);
  if (last.start == last.end)
    return std::nullopt;  // no last component (a bare root, or nothing at all)
  const std::size_t root = root_length(path);
  std::size_t keep = last.start;
  while (keep > root && separates(path, path[keep - 1]))
    --keep;
  if (keep == 0)
    return std::nullopt;  // a relative single component: no parent left
  return std::wstring(path.substr(0, keep));
}

std::wstring trim_quotes(std::wstring_view text) {
  while (!text.empty() && text.front() == L'"')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == L'"')
    text.remove_suffix(1);
  return std::wstring(text);
}

}  // namespace lumeno
