/*
 * Builds the GTK backend and sends its external links through open_external_url. The link handler
 * returns nothing, so a refused or failed link is only printed.
 */
#include "shell/backend.hpp"

#include <cstdio>

#include "desktop/gtk/gtk_backend.hpp"
#include "shell/actions.hpp"

namespace vocarin::shell {

std::unique_ptr<desktop::Backend> make_product_backend() {
  desktop::gtk::GtkOptions options;
  options.on_external_link = [](const std::string& url) {
    if (auto opened = open_external_url(url); !opened) std::fprintf(stderr, "link: %s\n", opened.error().c_str());
  };
  return std::make_unique<desktop::gtk::GtkBackend>(std::move(options));
}

}  // namespace vocarin::shell
