#include "app/sign_in_hooks.hpp"

#include "base/sync.hpp"

#include <utility>

namespace launcher {
namespace {

struct Hooks {
  SignInHook signed_in;
  SignInHook signed_out;
};

Guarded<Hooks>& hooks() {
  static auto* held = new Guarded<Hooks>();
  return *held;
}

}  // namespace

void set_signed_in_hook(SignInHook hook) { hooks().lock()->signed_in = std::move(hook); }

void set_signed_out_hook(SignInHook hook) { hooks().lock()->signed_out = std::move(hook); }

// The hook is copied out first: it runs after the lock is released.
void run_signed_in_hook() {
  SignInHook hook = hooks().lock()->signed_in;
  if (hook) hook();
}

void run_signed_out_hook() {
  SignInHook hook = hooks().lock()->signed_out;
  if (hook) hook();
}

}  // namespace launcher
