#pragma once
// The Start program: the player's way into the game. It runs Updater beside itself in update
// mode and waits for it, or tells the player that the installation is broken.

class CStartApp {
 public:
  // Does all of Start's work; returns false, so no message loop follows.
  bool InitInstance();
};

// The one application object, as the entry points expect it.
extern CStartApp theApp;
