#include <iostream>

int main() {
  std::cout << "farrow_strings_check: no checks built yet\n";
  return 0;
}
