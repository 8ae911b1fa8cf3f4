// Notifications through libnotify: a Notify call to the session bus's notification service.
#include "platform/notify.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace vireon::platform {

bool show_notification(const Notification& note) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Initialised once per process with the first sender's name; a failed start is tried again on
  // the next notification (the service may come up later in the session).
  if (!notify_is_initted() && !notify_init(note.app.c_str())) return false;
  NotifyNotification* n = notify_notification_new(note.title.c_str(), note.body.c_str(), nullptr);
  if (n == nullptr) return false;
  notify_notification_set_urgency(n, note.urgent ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
  notify_notification_set_app_name(n, note.app.c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error) != FALSE;
  if (error != nullptr) g_error_free(error);
  g_object_unref(n);
  return shown;
}

}  // namespace vireon::platform
