#pragma once
// The window toolkit's start and its event loop.
namespace vireon::platform {

// Starts the toolkit on the calling thread, which becomes the toolkit's thread (on Linux through X11
// only: the window search and the activation of a second launch speak X, XWayland on a Wayland
// desktop). False when no display can be opened.
bool init_gui();

// Runs the event loop until the last web window is destroyed.
void run_gui_loop();

}  // namespace vireon::platform
