#pragma once
// The page's files, built into the program from the folder "ui" at build time, and how they are served
// on the program's own scheme: "qm://app/{path}", every response carrying the content-security policy.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm_app {

inline constexpr std::string_view page_scheme = "qm";
inline constexpr std::string_view page_origin = "qm://app";
inline constexpr std::string_view page_start_uri = "qm://app/index.html";
inline constexpr std::string_view page_content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' data:";

struct EmbeddedFile {
  std::string_view path;  // relative, with forward slashes: "index.html"
  std::string_view bytes;
};

// Every file of the page (generated at build time).
std::span<const EmbeddedFile> page_files();

// The tray image: a 64 by 64 RGBA PNG (generated at build time).
std::string_view tray_image_png();

// The script injected into the page before its own: the bridge `window.quellmark` (gtk_shell.hpp).
std::string_view page_bridge_script();

struct PageResponse {
  std::string_view bytes;
  std::string content_type;
};

// Whether `uri` belongs to the page's own origin ("qm://app/..." exactly, no user part or port).
bool is_page_uri(std::string_view uri);

// The file a page URI names (query and fragment ignored, "/" meaning "index.html"), or absent when the
// URI is not the page's or names no embedded file. Paths with "..", "\\" or percent escapes name none.
std::optional<PageResponse> page_response(std::string_view uri, std::span<const EmbeddedFile> files);

// The content type for a file name by its extension.
std::string content_type_for(std::string_view path);

}  // namespace qm_app
