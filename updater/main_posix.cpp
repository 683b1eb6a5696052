#include "common/process.h"
#include "updater/updater_app.h"

int main(int argc, char** argv) {
  CUpdaterApp app;
  return app.Run(GetArgumentText(argc, argv));
}
