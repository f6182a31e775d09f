// dkt-make-icon OUT.png: writes the application icon, the same disc as the window icon.
#include <fstream>
#include <iostream>

#include "src/shell/icon.hpp"

int main(int argc, char** argv) {
  constexpr char kUsage[] = "usage: dkt-make-icon OUT.png\n";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc != 2) {
    std::cerr << kUsage;
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << dkt::shell::encode_png(dkt::shell::default_icon_rgba(), dkt::shell::kIconSize);
  return out.flush() ? 0 : 1;
}
