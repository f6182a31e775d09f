/*
 * Hands the command line to run, whose result becomes the exit status.
 */
#include "src/shell/gtk/app.hpp"

int main(int argc, char** argv) {
  return dkt::shell::run(argc, argv);
}
