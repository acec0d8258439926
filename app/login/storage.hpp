// The sign-in storage: a successful sign-in kept in the settings cache and the
// application context, and the remembered sign-in read back at start.
#pragma once

#include "app/account_records.hpp"

namespace launcher {

// Records a successful sign-in: the token under "USER_INFO" (protected), the
// record as the signed-in user; then runs the signed-in hook
// (app/sign_in_hooks.hpp: a launch that waited for sign-in starts).
void store_user_info(UserLoginData user);

// Puts the sign-in remembered in the settings cache into the context (the
// signed-in account, if any, stays).
void load_remembered_user();

}  // namespace launcher
