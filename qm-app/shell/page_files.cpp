/*
 * Serves the page's embedded files: page_response accepts only URIs on the page origin, strips
 * query, fragment and leading slashes, refuses risky paths, then matches the rest exactly against
 * the embedded file list.
 */
#include "qm-app/shell/page_files.hpp"

namespace qm_app {

// Needs a '/', '?', '#' or nothing right after the origin, so a URI whose host merely continues
// the origin's text is refused.
bool is_page_uri(std::string_view uri) {
  if (!uri.starts_with(page_origin)) return false;
  std::string_view rest = uri.substr(page_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  // Only the suffix decides; unknown suffixes get octet-stream.
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<PageResponse> page_response(std::string_view uri, std::span<const EmbeddedFile> files) {
  if (!is_page_uri(uri)) return std::nullopt;
  std::string_view path = uri.substr(page_origin.size());
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (path.starts_with('/')) path.remove_prefix(1);
  // The bare origin, or one followed by only '/' or a query, serves index.html.
  if (path.empty()) path = "index.html";
  // Percent escapes are refused, not decoded, so an encoded '..' cannot pass.
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find('%') != std::string_view::npos)
    return std::nullopt;
  for (const auto& file : files)
    if (file.path == path) return PageResponse{file.bytes, content_type_for(path)};
  return std::nullopt;
}

}  // namespace qm_app
