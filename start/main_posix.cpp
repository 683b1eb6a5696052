#include "start/start_app.h"

// Start reads no command line; its exit code is always 0.
int main() {
  theApp.InitInstance();
  return 0;
}
