// The child of the runner benchmark: prints one short line and ends.
#include <cstdio>

int main() {
  std::fputs("child\n", stdout);
  return 0;
}
