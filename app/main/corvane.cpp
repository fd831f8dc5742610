// The desktop application's entry. The window and web view are not part of this
// build yet: until they are, the program says so instead of pretending to start.

#include <cstdio>

int main() {
    std::fprintf(stderr,
                 "corvane: the desktop window is not built yet; the core is reachable through build/bin/corvane-ipc\n");
    return 1;
}
