/*
 * Looks a page up by a linear walk; the name must match exactly, case included.
 */
#include "web_admin/pages.hpp"

namespace lumivista::web_admin {

std::optional<std::string_view> embedded_page(std::string_view name) {
  for (const auto& page : embedded_pages()) {
    if (page.name == name) return page.bytes;
  }
  return std::nullopt;
}

}  // namespace lumivista::web_admin
