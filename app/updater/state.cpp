#include "app/updater/state.hpp"

namespace launcher {

Guarded<AppUpdateInfo> UPDATE_INFO;
Guarded<std::optional<rt::Sender<bool>>> UPDATE_TRIGGER;
std::atomic<std::int32_t> DOWNLOAD_STATE{0};
std::atomic<bool> FRONTEND_STARTED{false};
std::atomic<bool> APP_READY{false};

}  // namespace launcher
