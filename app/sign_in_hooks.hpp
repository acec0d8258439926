// What the rest of the launcher does when a player signs in or out, beyond the
// sign-in's own records: the sign-in code runs these hooks, and the start-up
// sets them (app/program/setup.cpp: a launch that waited for sign-in starts,
// and a launch under way stops on a sign-out). A hook that was never set does
// nothing.
#pragma once

#include <functional>

namespace launcher {

using SignInHook = std::function<void()>;

void set_signed_in_hook(SignInHook hook);
void set_signed_out_hook(SignInHook hook);

// Run on the caller's thread, with no lock held.
void run_signed_in_hook();
void run_signed_out_hook();

}  // namespace launcher
