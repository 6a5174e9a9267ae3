// The product's insertion providers in setup, on a machine without a
// display: both states are registered, nothing is captured, and the
// clipboard says why it cannot be used.
#include <gtest/gtest.h>

#include "product_providers.hpp"
#include "lib/tests/app_kit.hpp"
#include "paste/state.hpp"

namespace vocarin::testing {
namespace {

TEST(PasteSetup, RealProvidersWithoutADisplay) {
  AssembledApp::Options options;
  vocarin::add_paste_providers(options.providers);
  AssembledApp app(std::move(options));
  ASSERT_TRUE(app.setup_result()) << app.setup_result().error();

  auto state = std::dynamic_pointer_cast<paste::PasteStateImpl>(app.app().find_state<PasteState>());
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->has_last_insertion());
  state->capture_paste_target();
  EXPECT_EQ(state->target_window(), 0u);
  EXPECT_EQ(state->paste_target_title(), std::nullopt);

  auto clipboard = app.app().find_state<Clipboard>();
  ASSERT_NE(clipboard, nullptr);
  auto copied = clipboard->set_clipboard_text("текст");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Буфер обмена недоступен: cannot open the X display");
}

}  // namespace
}  // namespace vocarin::testing
