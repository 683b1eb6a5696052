/*
 * Runs the test game with the argument text taken from argc and argv.
 */
#include "common/process.h"
#include "tests/game/test_game.h"

int main(int argc, char** argv) { return RunTestGame(GetArgumentText(argc, argv)); }
