// Loads the same shared libraries as the program and ends at once: the part
// of a start that is the libraries' own.
int main() { return 0; }
