#pragma once
// Where the budget watcher's notices and levels go in the desktop program: a desktop notification
// and the tray icon's colour.
namespace vireon::shell {

// Sets the refresher's budget notifier and level listener; once, at start.
void install_budget_alerts();

}  // namespace vireon::shell
