/*
 * Starts one headless application on the first get() and hands the same one to later callers until
 * gtest's TearDown deletes it.
 */
#include "support/shared_shell.hpp"

#include "app/context.hpp"

#include <cstdlib>
#include <utility>

namespace testing_support {

namespace hl = shell::headless;

SharedShell::SharedShell(shell::InvokeHandler handler) { handler_ = std::move(handler); }

hl::Running& SharedShell::get() {
  // The initializer of a static runs once, so a handler registered after the first call has no
  // effect.
  static hl::Running* running = [] {
    auto backend = hl::make_backend();
    shell::Builder builder(backend);
    if (handler_) builder.invoke_handler(handler_);
    auto app = builder.build(hl::test_config());
    if (!app) std::abort();
    auto* r = new hl::Running(std::move(*app));
    launcher::set_app_handle(r->handle());
    instance_ = r;
    return r;
  }();
  return *running;
}

void SharedShell::TearDown() { delete std::exchange(instance_, nullptr); }

}  // namespace testing_support
