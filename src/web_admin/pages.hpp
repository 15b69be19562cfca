// The site's HTML pages: the files of src/web_admin/pages, embedded into the
// library when it is built, so they are edited as HTML and served from
// memory.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace lumivista::web_admin {

struct EmbeddedPage {
  std::string_view name;  // file name, such as "login.html"
  std::string_view bytes;
};

std::span<const EmbeddedPage> embedded_pages();

// The bytes of the page with that file name.
std::optional<std::string_view> embedded_page(std::string_view name);

}  // namespace lumivista::web_admin
