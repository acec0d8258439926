// A link check: the program holds every object of one library and links
// only what that library names, so nothing of a layer above it is reachable.
int main() { return 0; }
